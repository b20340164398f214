import { shell } from "../shell/shell";

/** The rejection of a native command as text, the form every notice and error line shows. */
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

/**
 * The one way the page calls a native command: keys whose value is undefined are left out, and a
 * rejection always arrives as the command's own error text.
 */
export async function call<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  let sent: Record<string, unknown> | undefined;
  if (args) {
    sent = {};
    for (const [k, v] of Object.entries(args)) if (v !== undefined) sent[k] = v;
  }
  try {
    return await shell().invoke<T>(name, sent);
  } catch (err) {
    throw errorText(err);
  }
}
