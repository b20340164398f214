import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { I18nProvider, useI18n } from "./react";
import { setLocale } from "./translate";

afterEach(() => {
  cleanup();
  setLocale("en");
  localStorage.clear();
});

function Probe({ name }: { name: string }) {
  const { locale, setLocale: pick, t } = useI18n();
  return (
    <div>
      <span data-testid="locale">{locale}</span>
      <span data-testid="cancel">{t("cancel")}</span>
      <span data-testid="preview">{t("previewTitle", { name })}</span>
      <button onClick={() => pick("ja")}>pick</button>
    </div>
  );
}

describe("I18nProvider", () => {
  it("re-renders in the language picked through the hook or set elsewhere", () => {
    setLocale("en");
    render(<I18nProvider><Probe name="a.txt" /></I18nProvider>);
    expect(screen.getByTestId("cancel").textContent).toBe("Cancel");

    act(() => screen.getByText("pick").click());
    expect(screen.getByTestId("locale").textContent).toBe("ja");
    expect(screen.getByTestId("cancel").textContent).toBe("キャンセル");
    expect(localStorage.getItem("quorrelin-locale")).toBe("ja");

    act(() => setLocale("de"));
    expect(screen.getByTestId("cancel").textContent).toBe("Abbrechen");
  });

  it("renders placeholder values as text, not markup", () => {
    const name = '<img src="x" onerror="alert(1)">';
    const { container } = render(<I18nProvider><Probe name={name} /></I18nProvider>);
    expect(container.querySelector("img")).toBeNull();
    expect(screen.getByTestId("preview").textContent).toBe(`Preview: ${name}`);
  });

  it("refuses to work without a provider", () => {
    expect(() => render(<Probe name="x" />)).toThrow(/I18nProvider/);
  });
});
