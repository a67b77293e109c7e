import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import { api } from "../lib/api";
import type { AuthSession } from "../lib/types";

export interface AuthUser {
  id: string;
  email: string;
}

export interface AuthState {
  user: AuthUser | null;
  accessToken: string | null;
  isAuthenticated: boolean;
  login(email: string, password: string): Promise<void>;
  register(email: string, password: string): Promise<void>;
  logout(): Promise<void>;
}

const AuthContext = createContext<AuthState | null>(null);

const outsideMessage = "useAuth called outside AuthProvider";

const signedOut: AuthState = {
  user: null,
  accessToken: null,
  isAuthenticated: false,
  login: async () => console.error(outsideMessage),
  register: async () => console.error(outsideMessage),
  logout: async () => console.error(outsideMessage),
};

// The session lives in memory only: a reload or a new start of the application begins signed out.
export function AuthProvider({ children }: { children: ReactNode }) {
  const [user, setUser] = useState<AuthUser | null>(null);
  const [accessToken, setAccessToken] = useState<string | null>(null);

  const adopt = useCallback((label: string, session: AuthSession) => {
    // The token itself never goes to the console, only its length.
    console.info(label, {
      user_id: session.user_id,
      email: session.email,
      access_token_length: session.access_token?.length ?? 0,
    });
    setUser({ id: session.user_id, email: session.email });
    setAccessToken(session.access_token);
  }, []);

  const login = useCallback(
    async (email: string, password: string) => {
      adopt("LOGIN RESPONSE:", await api.login(email, password));
    },
    [adopt],
  );

  const register = useCallback(
    async (email: string, password: string) => {
      adopt("REGISTER RESPONSE:", await api.register(email, password));
    },
    [adopt],
  );

  const logout = useCallback(async () => {
    try {
      await api.logout();
    } finally {
      setUser(null);
      setAccessToken(null);
    }
  }, []);

  const value = useMemo<AuthState>(
    () => ({ user, accessToken, isAuthenticated: user !== null, login, register, logout }),
    [user, accessToken, login, register, logout],
  );

  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthState {
  const context = useContext(AuthContext);
  if (!context) {
    console.error(outsideMessage);
    return signedOut;
  }
  return context;
}
