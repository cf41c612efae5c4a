// What the local side is like on this platform (Linux).

/** Local names that differ only in letter case name different entries. */
export const LOCAL_NAMES_IGNORE_CASE = false

/** There are no WSL distributions to browse: the local pane offers no WSL menu. */
export const HAS_WSL = false
