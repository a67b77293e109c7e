import { createContext, useContext, useLayoutEffect, useRef, type RefObject } from "react";
import { Outlet, useLocation } from "react-router";
import { useScrollKeys } from "../lib/scrollKeys";
import { Sidebar } from "./Sidebar";

const MainArea = createContext<RefObject<HTMLElement | null> | null>(null);

// The signed-in screens' scroll area, for a screen that keeps a place in it; null outside the layout.
export function useMainArea(): RefObject<HTMLElement | null> | null {
  return useContext(MainArea);
}

// The screens share the main area, and a position carried from one screen to the next would open a
// tall screen scrolled down, its title out of view: each screen opens at the area's top. A move
// that stays on the screen (the sidebar's link to it, its history entry's state used up) keeps its
// place. This renders before the screen, so its layout effect runs before the screen's own: the
// Restore screen then puts itself at its log's end in the same frame. The area itself stays, since
// the web view's next Tab after a control that the old screen took away goes on from where that
// control stood in it.
function OpenAtTop({ area }: { area: RefObject<HTMLElement | null> }) {
  const { pathname } = useLocation();
  useLayoutEffect(() => {
    if (area.current !== null) area.current.scrollTop = 0;
  }, [area, pathname]);
  return null;
}

export function AppLayout() {
  const main = useRef<HTMLElement | null>(null);
  useScrollKeys(main);
  return (
    <div className="flex h-screen bg-bg text-text">
      <Sidebar />
      <main ref={main} className="flex-1 overflow-y-auto p-10">
        <OpenAtTop area={main} />
        <MainArea.Provider value={main}>
          <Outlet />
        </MainArea.Provider>
      </main>
    </div>
  );
}
