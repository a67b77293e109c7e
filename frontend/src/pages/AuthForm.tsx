import { useState, type FormEvent, type SyntheticEvent } from "react";
import { Button } from "../components/Button";
import { Card } from "../components/Card";
import { ErrorLine } from "../components/ErrorLine";
import { InAppLink } from "../components/InAppLink";

export interface AuthFormProps {
  title: string;
  subtitle: string;
  submitText: string;
  busyText: string;
  question: string;
  linkText: string;
  linkTo: string;
  passwordMinLength?: number;
  // Runs the action; the text it throws, or answers for a failure, becomes the error line.
  onSubmit(email: string, password: string): Promise<void>;
  errorLine(failure: unknown): string;
}

// The web view refuses a submission whose fields break their rules and fires `invalid` at each
// refused field; WebKitGTK draws no message of its own, so the error line shows the first refused
// field's message, in the web view's words.
function firstRefusal(form: HTMLFormElement | null): string | null {
  if (form === null) return null;
  for (const element of Array.from(form.elements)) {
    if (element instanceof HTMLInputElement && !element.validity.valid) {
      return element.validationMessage;
    }
  }
  return null;
}

const inputClass =
  "w-full rounded-md border border-border bg-bg px-3 py-2 text-sm outline-none focus:border-accent";

export function AuthForm(props: AuthFormProps) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  // Every refused field of one check fires its own event; each answers the same first field.
  const refused = (event: SyntheticEvent<HTMLInputElement>) => {
    const message = firstRefusal(event.currentTarget.form);
    if (message !== null) setError(message === "" ? null : message);
  };

  const submit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (busy) return;
    setError(null);
    setBusy(true);
    try {
      await props.onSubmit(email, password);
    } catch (failure) {
      setError(props.errorLine(failure));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="flex min-h-screen items-center justify-center bg-bg text-text">
      <Card className="w-full max-w-sm">
        <h1 className="mb-1 text-xl font-semibold">{props.title}</h1>
        <p className="mb-6 text-sm text-text-muted">{props.subtitle}</p>
        <form className="space-y-4" onSubmit={submit}>
          <div>
            <label htmlFor="email" className="mb-1 block text-xs text-text-muted">
              Email
            </label>
            <input
              id="email"
              type="email"
              required
              autoComplete="email"
              className={inputClass}
              value={email}
              onChange={(event) => setEmail(event.target.value)}
              onInvalid={refused}
            />
          </div>
          <div>
            <label htmlFor="password" className="mb-1 block text-xs text-text-muted">
              Password
            </label>
            <input
              id="password"
              type="password"
              required
              minLength={props.passwordMinLength}
              autoComplete={props.passwordMinLength ? "new-password" : "current-password"}
              className={inputClass}
              value={password}
              onChange={(event) => setPassword(event.target.value)}
              onInvalid={refused}
            />
          </div>
          {error !== null && <ErrorLine text={error} />}
          <Button type="submit" className="w-full" disabled={busy}>
            {busy ? props.busyText : props.submitText}
          </Button>
        </form>
        <p className="mt-4 text-sm text-text-muted">
          {props.question}{" "}
          <InAppLink to={props.linkTo} className="text-accent-text hover:underline">
            {props.linkText}
          </InAppLink>
        </p>
      </Card>
    </div>
  );
}
