import { createContext, useContext, useRef, type RefObject } from "react";
import { Outlet } from "react-router";
import { useScrollKeys } from "../lib/scrollKeys";
import { Sidebar } from "./Sidebar";

const MainArea = createContext<RefObject<HTMLElement | null> | null>(null);

// The signed-in screens' scroll area, for a screen that keeps a place in it; null outside the layout.
export function useMainArea(): RefObject<HTMLElement | null> | null {
  return useContext(MainArea);
}

export function AppLayout() {
  const main = useRef<HTMLElement | null>(null);
  useScrollKeys(main);
  return (
    <div className="flex h-screen bg-bg text-text">
      <Sidebar />
      <main ref={main} className="flex-1 overflow-y-auto p-10">
        <MainArea.Provider value={main}>
          <Outlet />
        </MainArea.Provider>
      </main>
    </div>
  );
}
