import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./views/AppRoot";
import "./styles/app.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
