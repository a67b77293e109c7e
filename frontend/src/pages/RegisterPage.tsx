import { useNavigate } from "react-router";
import { useAuth } from "../context/AuthContext";
import { failureText } from "../lib/errors";
import { registerErrorLine } from "../lib/registerError";
import { AuthForm } from "./AuthForm";

export function RegisterPage() {
  const { register } = useAuth();
  const navigate = useNavigate();

  return (
    <AuthForm
      title="Create your account"
      subtitle="Get started with Ostrilo"
      submitText="Create account"
      busyText="Creating account..."
      question="Already have an account?"
      linkText="Log in"
      linkTo="/login"
      passwordMinLength={8}
      onSubmit={async (email, password) => {
        await register(email, password);
        navigate("/dashboard");
      }}
      errorLine={(failure) => registerErrorLine(failureText(failure))}
    />
  );
}
