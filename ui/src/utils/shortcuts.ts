// Named actions with configurable shortcuts, and the helpers every key handler shares.
import { unref, type Ref } from 'vue'

export type KeymapActionId =
  | 'openKeymap'
  | 'toggleView'
  | 'switchToTerminal'
  | 'switchToFiles'
  | 'nextSession'
  | 'prevSession'
  | 'togglePane'
  | 'editPath'
  | 'refresh'
  | 'transferCopy'
  | 'transferMove'
  | 'newFolder'
  | 'deleteFiles'
  | 'navBack'
  | 'navForward'
  | 'navUp'

export type KeymapCategory = 'view' | 'connections' | 'fileManager'
export type ShortcutRecord = Record<KeymapActionId, string>

export interface KeymapAction {
  id: KeymapActionId
  title: string
  description: string
  category: KeymapCategory
  defaultShortcut: string
}

const BACKQUOTE = '`'

export const KEYMAP_ACTIONS: readonly KeymapAction[] = Object.freeze(
  [
    {
      id: 'openKeymap',
      title: 'Open Settings / Keymaps',
      description: 'Open Settings dialog from anywhere (Ctrl+Shift+P or Ctrl+,)',
      category: 'view',
      defaultShortcut: 'Ctrl+Shift+P',
    },
    {
      id: 'toggleView',
      title: 'Toggle Terminal / Files',
      description: 'Quickly toggle between active SSH terminal and SFTP/FTP file manager',
      category: 'view',
      defaultShortcut: `Ctrl+${BACKQUOTE}`,
    },
    {
      id: 'switchToTerminal',
      title: 'Switch to Terminal',
      description: 'Directly focus and open the interactive SSH shell',
      category: 'view',
      defaultShortcut: 'Alt+1',
    },
    {
      id: 'switchToFiles',
      title: 'Switch to Files',
      description: 'Directly open the SFTP / FTP file browser',
      category: 'view',
      defaultShortcut: 'Alt+2',
    },
    {
      id: 'nextSession',
      title: 'Next Connection Tab',
      description: 'Switch to the next active connection tab (e.g. Ctrl+Tab)',
      category: 'connections',
      defaultShortcut: 'Ctrl+Tab',
    },
    {
      id: 'prevSession',
      title: 'Previous Connection Tab',
      description: 'Switch to the previous active connection tab (e.g. Ctrl+Shift+Tab)',
      category: 'connections',
      defaultShortcut: 'Ctrl+Shift+Tab',
    },
    {
      id: 'togglePane',
      title: 'Switch Active Pane (Tab)',
      description: 'Toggle active focus between Local and Remote file browser panes',
      category: 'fileManager',
      defaultShortcut: 'Tab',
    },
    {
      id: 'editPath',
      title: 'Focus Address Bar / Breadcrumbs',
      description: 'Jump to breadcrumb path bar and select full path for direct typing (Ctrl+L)',
      category: 'fileManager',
      defaultShortcut: 'Ctrl+L',
    },
    {
      id: 'refresh',
      title: 'Refresh Directory Listing (F5)',
      description: 'Reload file list from disk or remote server (F5, Ctrl+R, or Ctrl+F5 for both)',
      category: 'fileManager',
      defaultShortcut: 'F5',
    },
    {
      id: 'transferCopy',
      title: 'Copy / Transfer to Other Pane (Alt+F5)',
      description: 'Upload local files or download remote files to opposite pane',
      category: 'fileManager',
      defaultShortcut: 'Alt+F5',
    },
    {
      id: 'transferMove',
      title: 'Move to Other Pane (F6)',
      description: 'Transfer selected files to opposite pane and delete from source',
      category: 'fileManager',
      defaultShortcut: 'F6',
    },
    {
      id: 'newFolder',
      title: 'New Folder (F7)',
      description: 'Create a new directory in the active pane',
      category: 'fileManager',
      defaultShortcut: 'F7',
    },
    {
      id: 'deleteFiles',
      title: 'Delete Selected (F8 / Delete)',
      description: 'Delete selected files or folders in the active pane',
      category: 'fileManager',
      defaultShortcut: 'F8',
    },
    {
      id: 'navBack',
      title: 'Navigate Back (Alt+Left)',
      description: 'Go to previously visited folder in active pane',
      category: 'fileManager',
      defaultShortcut: 'Alt+Left',
    },
    {
      id: 'navForward',
      title: 'Navigate Forward (Alt+Right)',
      description: 'Go to next visited folder in active pane history',
      category: 'fileManager',
      defaultShortcut: 'Alt+Right',
    },
    {
      id: 'navUp',
      title: 'Go to Parent Directory (Backspace)',
      description: 'Navigate up to the containing parent folder (..)',
      category: 'fileManager',
      defaultShortcut: 'Backspace',
    },
  ].map((a) => Object.freeze(a as KeymapAction)),
)

export const DEFAULT_SHORTCUTS: Readonly<ShortcutRecord> = Object.freeze(
  Object.fromEntries(KEYMAP_ACTIONS.map((a) => [a.id, a.defaultShortcut])) as ShortcutRecord,
)

export interface KeymapScheme {
  id: 'default' | 'alt' | 'function'
  name: string
  description: string
  shortcuts: Readonly<ShortcutRecord>
}

const scheme = (
  id: KeymapScheme['id'],
  name: string,
  description: string,
  changes: Partial<ShortcutRecord>,
): KeymapScheme =>
  Object.freeze({ id, name, description, shortcuts: Object.freeze({ ...DEFAULT_SHORTCUTS, ...changes }) })

export const KEYMAP_SCHEMES: readonly KeymapScheme[] = Object.freeze([
  scheme(
    'default',
    'Modern (Default)',
    'F5 refresh, Ctrl+Tab for tabs, Tab for pane toggle, F6-F8 dual-pane shortcuts',
    {},
  ),
  scheme('alt', 'Alt-Based', 'Alt+T view toggle, Tab for pane toggle, F5 refresh, F6-F8 dual-pane shortcuts', {
    toggleView: 'Alt+T',
  }),
  scheme('function', 'Function Keys', 'F4 view toggle, F1 terminal, F3 files, F5 refresh, Tab for pane toggle', {
    toggleView: 'F4',
    switchToTerminal: 'F1',
    switchToFiles: 'F3',
  }),
])

const PANE_ACTIONS = new Set<string>(KEYMAP_ACTIONS.filter((a) => a.category === 'fileManager').map((a) => a.id))

export function isPaneAction(id: string): boolean {
  return PANE_ACTIONS.has(id)
}

const KEY_ALIASES: Record<string, string> = {
  [BACKQUOTE]: BACKQUOTE,
  backquote: BACKQUOTE,
  '~': BACKQUOTE,
  dead: BACKQUOTE,
  esc: 'escape',
  escape: 'escape',
  pagedown: 'pagedown',
  pgdn: 'pagedown',
  pageup: 'pageup',
  pgup: 'pageup',
  left: 'arrowleft',
  right: 'arrowright',
  up: 'arrowup',
  down: 'arrowdown',
  arrowleft: 'arrowleft',
  arrowright: 'arrowright',
  arrowup: 'arrowup',
  arrowdown: 'arrowdown',
  comma: ',',
  ',': ',',
}

export function normalizeKeyName(name: string): string {
  const lower = name.trim().toLowerCase()
  return KEY_ALIASES[lower] ?? lower
}

// The subset of a KeyboardEvent the matchers read; `keyCode` is the legacy code some web views still fill.
export interface KeyLike {
  key: string
  code?: string
  keyCode?: number
  ctrlKey: boolean
  altKey: boolean
  shiftKey: boolean
  metaKey: boolean
}

export function shortcutParts(shortcut: string): string[] {
  if (!shortcut) return []
  return shortcut.split('+').map((p) => p.trim())
}

const LEGACY_KEY_CODES: Record<number, string> = { 192: BACKQUOTE, 188: ',', 9: 'tab', 49: '1', 50: '2' }

export function matchShortcut(event: KeyLike, shortcut: string | null | undefined): boolean {
  if (!shortcut || !shortcut.trim()) return false
  const need = { ctrl: false, alt: false, shift: false, meta: false }
  const keys: string[] = []
  for (const part of shortcutParts(shortcut)) {
    const p = part.toLowerCase()
    if (p === 'ctrl' || p === 'control') need.ctrl = true
    else if (p === 'alt') need.alt = true
    else if (p === 'shift') need.shift = true
    else if (p === 'meta' || p === 'cmd' || p === 'command') need.meta = true
    else keys.push(part)
  }
  if (
    event.ctrlKey !== need.ctrl ||
    event.altKey !== need.alt ||
    event.shiftKey !== need.shift ||
    event.metaKey !== need.meta
  )
    return false
  if (keys.length !== 1) return false
  const k = normalizeKeyName(keys[0])
  const key = normalizeKeyName(event.key ?? '')
  const code = normalizeKeyName(event.code ?? '')
  if (key === k || code === k) return true
  // Layout-independent: the physical key's code names the digit or letter.
  if (code === `digit${k}` || code === `key${k}`) return true
  if (k === BACKQUOTE && event.key === 'Dead') return true
  return event.keyCode !== undefined && LEGACY_KEY_CODES[event.keyCode] === k
}

// Chords before the bare keys they contain (Ctrl+Shift+Tab before Ctrl+Tab before Tab).
const MATCH_ORDER: readonly KeymapActionId[] = [
  'openKeymap',
  'prevSession',
  'nextSession',
  'toggleView',
  'switchToTerminal',
  'switchToFiles',
  'editPath',
  'refresh',
  'navBack',
  'navForward',
  'navUp',
  'transferCopy',
  'transferMove',
  'newFolder',
  'deleteFiles',
  'togglePane',
]

export function findKeymapAction(
  event: KeyLike,
  record?: Partial<ShortcutRecord> | Ref<Partial<ShortcutRecord> | null | undefined> | null,
): KeymapActionId | undefined {
  const shortcuts = unref(record) ?? DEFAULT_SHORTCUTS
  return MATCH_ORDER.find((id) => !!shortcuts[id] && matchShortcut(event, shortcuts[id]))
}

const NON_TEXT_INPUTS = new Set(['checkbox', 'radio', 'button', 'submit', 'range', 'reset'])

export function isEditableTarget(target: unknown): boolean {
  if (!(target instanceof Element)) return false
  // The terminal takes its own keys; its hidden input is not a text field for our shortcuts.
  if (target.classList.contains('xterm-helper-textarea')) return false
  if (target.closest('.xterm, .terminal')) return false
  if (target instanceof HTMLTextAreaElement) return true
  if (target instanceof HTMLInputElement) return !NON_TEXT_INPUTS.has(target.type.toLowerCase())
  if (target instanceof HTMLElement && target.isContentEditable) return true
  return !!target.closest('.cm-editor')
}

export interface CapturedShortcut {
  shortcut: string | null
  isModifierOnly: boolean
  display: string
}

const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta'])
const ARROWS: Record<string, string> = { ArrowLeft: 'Left', ArrowRight: 'Right', ArrowUp: 'Up', ArrowDown: 'Down' }

function capturedKeyName(event: KeyLike): string {
  const code = event.code ?? ''
  const key = event.key
  if (code === 'Backquote' || key === BACKQUOTE || key === '~' || event.keyCode === 192) return BACKQUOTE
  if (code.startsWith('Digit')) return code.slice(5)
  if (code.startsWith('Key')) return code.slice(3).toUpperCase()
  if (key === ' ' || code === 'Space') return 'Space'
  if (ARROWS[key] || ARROWS[code]) return ARROWS[key] ?? ARROWS[code]
  if (key === 'Backspace') return 'Backspace'
  if (key === 'Tab') return 'Tab'
  if (code === 'Comma' || key === ',') return ','
  if (/^F\d+$/i.test(key) || key.length === 1) return key.toUpperCase()
  return key
}

export function captureShortcut(event: KeyLike): CapturedShortcut {
  const mods: string[] = []
  if (event.ctrlKey) mods.push('Ctrl')
  if (event.altKey) mods.push('Alt')
  if (event.shiftKey) mods.push('Shift')
  if (event.metaKey) mods.push('Cmd')
  if (MODIFIER_KEYS.has(event.key)) {
    return { shortcut: null, isModifierOnly: true, display: mods.length ? `${mods.join('+')}+...` : '' }
  }
  const shortcut = [...mods, capturedKeyName(event)].join('+')
  return { shortcut, isModifierOnly: false, display: shortcut }
}

// The keymap action bus: the terminal view publishes actions it caught, the shell carries them out.
type KeymapListener = (id: KeymapActionId) => void
const listeners = new Set<KeymapListener>()

export function subscribeKeymapAction(listener: KeymapListener): () => void {
  // A wrapper per subscription, so the same function subscribed twice is called twice and removed once.
  const entry: KeymapListener = (id) => listener(id)
  listeners.add(entry)
  return () => {
    listeners.delete(entry)
  }
}

export function publishKeymapAction(id: KeymapActionId): void {
  for (const listener of [...listeners]) {
    try {
      listener(id)
    } catch (error) {
      console.error('Error in keymap listener:', error)
    }
  }
}
