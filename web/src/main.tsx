import { createRoot } from "react-dom/client";

function App() {
  return <div>Quorrelin</div>;
}

createRoot(document.getElementById("root")!).render(<App />);
