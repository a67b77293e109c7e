import { useNavigate } from "react-router";
import { useAuth } from "../context/AuthContext";
import { failureText } from "../lib/errors";
import { AuthForm } from "./AuthForm";

export function LoginPage() {
  const { login } = useAuth();
  const navigate = useNavigate();

  return (
    <AuthForm
      title="Welcome back"
      subtitle="Log in to Ostrilo"
      submitText="Log in"
      busyText="Logging in..."
      question="No account?"
      linkText="Register"
      linkTo="/register"
      onSubmit={async (email, password) => {
        await login(email, password);
        navigate("/dashboard");
      }}
      errorLine={(failure) => {
        console.error("AUTH ERROR:", failure);
        return failureText(failure);
      }}
    />
  );
}
