// The AI screens; importing this module registers their dialogs.
import "./AiDialogs";

export { AiProvider, useAiOps } from "./AiController";
export { AiHubButton } from "./AiHub";
export { AiScopeBar } from "./SearchParts";
