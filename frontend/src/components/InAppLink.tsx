import type { MouseEvent } from "react";
import {
  createPath,
  Link,
  NavLink,
  useLocation,
  useNavigate,
  useResolvedPath,
  type LinkProps,
  type NavLinkProps,
  type To,
} from "react-router";

// The links of the application's own screens. A click with Ctrl, Shift, Alt or Meta held, or with
// the middle button, does what a plain click does: the page moves to the link's screen. Ctrl+Enter
// and Shift+Enter on a focused link are such clicks too. Left to the web view they would ask for
// another document or window, which the window refuses: it holds one document, and the session
// lives in that document's memory.
function useInAppActivation(
  to: To,
  onClick: LinkProps["onClick"],
  onAuxClick: LinkProps["onAuxClick"],
) {
  const navigate = useNavigate();
  const location = useLocation();
  const path = useResolvedPath(to);
  // As a plain click moves: a link to the screen that is shown replaces its history entry.
  const follow = (event: MouseEvent<HTMLAnchorElement>) => {
    event.preventDefault();
    navigate(to, { replace: createPath(location) === createPath(path) });
  };
  return {
    onClick(event: MouseEvent<HTMLAnchorElement>) {
      onClick?.(event);
      const modified = event.ctrlKey || event.shiftKey || event.altKey || event.metaKey;
      // A plain click is the router's own.
      if (!event.defaultPrevented && event.button === 0 && modified) follow(event);
    },
    onAuxClick(event: MouseEvent<HTMLAnchorElement>) {
      onAuxClick?.(event);
      if (!event.defaultPrevented && event.button === 1) follow(event);
    },
  };
}

export function InAppLink(props: LinkProps) {
  return <Link {...props} {...useInAppActivation(props.to, props.onClick, props.onAuxClick)} />;
}

export function InAppNavLink(props: NavLinkProps) {
  return <NavLink {...props} {...useInAppActivation(props.to, props.onClick, props.onAuxClick)} />;
}
