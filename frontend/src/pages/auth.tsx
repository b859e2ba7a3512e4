// Logging in, registering and resetting a forgotten password.

import { useState } from "preact/hooks";

import { Field, Notice, Skeleton, useLoad, useSubmit, useTitle } from "../components/ui.tsx";
import { useApp } from "../context.ts";
import { Link, navigate } from "../router.tsx";

const kUnreadable = "The server sent an answer this page cannot read.";

// Only a path inside this app may follow the login, never another origin.
function safeNext(next: string | null): string {
  return next && next.startsWith("/") && !next.startsWith("//") && !next.startsWith("/\\") ? next : "/";
}

export function Login({ next }: { next: string | null }) {
  const { api, session, notice, setNotice } = useApp();
  useTitle("Log in");
  const [name, setName] = useState("");
  const [password, setPassword] = useState("");
  const submit = useSubmit();
  const onSubmit = async (event: Event) => {
    event.preventDefault();
    const result = await submit.run(() => api.login(name.trim(), password));
    if (!result.ok) return;
    if (typeof result.data.token !== "string" || !session.signIn(result.data.token)) {
      submit.setError(kUnreadable);
      return;
    }
    setNotice(null);
    navigate(safeNext(next), { replace: true });
  };
  return (
    <div class="page narrow">
      <h1>Log in</h1>
      <Notice kind="info">{notice}</Notice>
      <form onSubmit={onSubmit} class="form" noValidate>
        <Field label="User name or e-mail" name="username" value={name} onValue={setName} autoComplete="username" required />
        <Field
          label="Password"
          name="password"
          type="password"
          value={password}
          onValue={setPassword}
          autoComplete="current-password"
          required
        />
        <Notice kind="error">{submit.error}</Notice>
        <button type="submit" disabled={submit.busy}>
          {submit.busy ? "Logging in…" : "Log in"}
        </button>
      </form>
      <p class="form-links">
        <Link href="/forgot">Forgot your password?</Link> · <Link href="/register">Create an account</Link>
      </p>
    </div>
  );
}

export function Register() {
  const { api, setNotice } = useApp();
  useTitle("Create an account");
  const [info] = useLoad(() => api.serverInfo(), []);
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const submit = useSubmit();
  const onSubmit = async (event: Event) => {
    event.preventDefault();
    const result = await submit.run(() => api.register(name.trim(), email.trim(), password));
    if (!result.ok) return;
    setNotice(result.data.message ?? "Account created. You may now log in.");
    navigate("/login");
  };
  let body;
  if (info.state === "loading") body = <Skeleton lines={4} class="skeleton-form" />;
  else if (info.state === "error") body = <Notice kind="error">{info.error}</Notice>;
  else if (info.data.registration_enabled === "0") {
    body = (
      <Notice kind="info">
        Registration is closed on this server. Ask its administrator for an account.
      </Notice>
    );
  } else {
    body = (
      <form onSubmit={onSubmit} class="form" noValidate>
        <Field label="User name" name="username" value={name} onValue={setName} autoComplete="username" required />
        <Field
          label="E-mail (optional)"
          name="email"
          type="email"
          value={email}
          onValue={setEmail}
          autoComplete="email"
          hint="Needed only to reset a forgotten password."
        />
        <Field
          label="Password"
          name="password"
          type="password"
          value={password}
          onValue={setPassword}
          autoComplete="new-password"
          hint="At least 8 characters."
          required
        />
        <Notice kind="error">{submit.error}</Notice>
        <button type="submit" disabled={submit.busy}>
          {submit.busy ? "Creating…" : "Create account"}
        </button>
      </form>
    );
  }
  return (
    <div class="page narrow">
      <h1>Create an account</h1>
      {body}
      <p class="form-links">
        Already registered? <Link href="/login">Log in</Link>
      </p>
    </div>
  );
}

export function Forgot() {
  const { api } = useApp();
  useTitle("Forgot password");
  const [email, setEmail] = useState("");
  const submit = useSubmit();
  const onSubmit = async (event: Event) => {
    event.preventDefault();
    const result = await submit.run(() => api.sendReset(email.trim()));
    if (result.ok) submit.setSuccess(result.data.message ?? "Password reset email sent");
  };
  return (
    <div class="page narrow">
      <h1>Forgot your password?</h1>
      <p>Give the e-mail address of your account and we mail you a link to choose a new password. It works for one hour.</p>
      <form onSubmit={onSubmit} class="form" noValidate>
        <Field label="E-mail" name="email" type="email" value={email} onValue={setEmail} autoComplete="email" required />
        <Notice kind="error">{submit.error}</Notice>
        <Notice kind="success">{submit.success}</Notice>
        <button type="submit" disabled={submit.busy}>
          {submit.busy ? "Sending…" : "Send the link"}
        </button>
      </form>
      <p class="form-links">
        <Link href="/login">Back to log in</Link>
      </p>
    </div>
  );
}

export function Reset({ token }: { token: string }) {
  const { api, session, setNotice } = useApp();
  useTitle("Choose a new password");
  const [check] = useLoad(() => api.checkReset(token), [token]);
  const [password, setPassword] = useState("");
  const [again, setAgain] = useState("");
  const submit = useSubmit();
  const onSubmit = async (event: Event) => {
    event.preventDefault();
    if (password !== again) {
      submit.setError("The two passwords differ.");
      return;
    }
    const result = await submit.run(() => api.resetPassword(token, password));
    if (!result.ok) return;
    // The change ends every session of the account, this browser's too.
    session.signOut(null);
    setNotice(`${result.data.message ?? "Password updated successfully!"} You can log in with it now.`);
    navigate("/login", { replace: true });
  };
  let body;
  if (check.state === "loading") body = <Skeleton lines={3} class="skeleton-form" />;
  else if (check.state === "error") body = <Notice kind="error">{check.error}</Notice>;
  else if (check.data.valid !== true) {
    body = (
      <>
        <Notice kind="error">This reset link has expired or has already been used.</Notice>
        <p>
          <Link href="/forgot">Ask for a new link</Link>
        </p>
      </>
    );
  } else {
    body = (
      <form onSubmit={onSubmit} class="form" noValidate>
        <Field
          label="New password"
          name="password"
          type="password"
          value={password}
          onValue={setPassword}
          autoComplete="new-password"
          hint="At least 8 characters."
          required
        />
        <Field
          label="New password again"
          name="again"
          type="password"
          value={again}
          onValue={setAgain}
          autoComplete="new-password"
          required
        />
        <Notice kind="error">
          {submit.error === "Invalid Token" ? "This reset link has expired or has already been used." : submit.error}
        </Notice>
        <button type="submit" disabled={submit.busy}>
          {submit.busy ? "Saving…" : "Set the new password"}
        </button>
      </form>
    );
  }
  return (
    <div class="page narrow">
      <h1>Choose a new password</h1>
      {body}
    </div>
  );
}
