// The views reach localisation through this one module.
export * from "../i18n";
