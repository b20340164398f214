// The AI screens; importing this module registers their dialogs.
import "./AiDialogs";

export { AiHubButton } from "./AiHub";
export { AiScopeBar } from "./SearchParts";
