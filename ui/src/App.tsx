import { useEffect, useState } from "react";
import { describeError, invoke } from "./bridge";

type Answer = { state: "waiting" } | { state: "ok"; value: unknown } | { state: "error"; text: string };

export function App() {
  const [answer, setAnswer] = useState<Answer>({ state: "waiting" });

  useEffect(() => {
    invoke<unknown>("app_info").then(
      (value) => setAnswer({ state: "ok", value }),
      (error) => setAnswer({ state: "error", text: describeError(error) }),
    );
  }, []);

  return (
    <main className="page">
      <h1>Tarnwell</h1>
      <h2>Application information</h2>
      {answer.state === "waiting" && <p data-testid="app-info-waiting">Asking the application…</p>}
      {answer.state === "ok" && <pre data-testid="app-info">{JSON.stringify(answer.value, null, 2)}</pre>}
      {answer.state === "error" && (
        <p data-testid="app-info-error" role="alert">
          {answer.text}
        </p>
      )}
    </main>
  );
}
