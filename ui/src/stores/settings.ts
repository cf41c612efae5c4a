// The user's interface preferences, read once from local storage and written back on every change.
import { defineStore } from 'pinia'
import { ref, watch, type Ref } from 'vue'
import { getSystemFonts } from '@/bridge/commands'
import { DEFAULT_SHORTCUTS, KEYMAP_SCHEMES, type KeymapActionId, type ShortcutRecord } from '@/utils/shortcuts'

export interface SystemFont {
  name: string
  is_monospace: boolean
}

export type BrowserRowDensity = 'compact' | 'normal' | 'relaxed'
export type ExternalEditor = 'default' | 'code' | 'cursor' | 'subl' | 'notepad++' | 'custom'
export type FtpTransferMode = 'auto' | 'binary' | 'ascii'

export const DEFAULT_TERMINAL_FONT =
  '"JetBrains Mono", ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, monospace'
export const DEFAULT_BROWSER_FONT =
  'Inter, system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif'
export const DEFAULT_TERMINAL_FONT_SIZE = 13
export const DEFAULT_TERMINAL_LINE_HEIGHT = 1.25
export const DEFAULT_BROWSER_FONT_SIZE = 12
export const DEFAULT_UI_FONT_SIZE = 13
export const DEFAULT_EDITOR_FONT_SIZE = 13

export const DEFAULT_IGNORE_PATTERNS: readonly string[] = Object.freeze([
  '.git',
  'node_modules',
  '.vscode',
  '.idea',
  '.cache',
  '.turbo',
  '__pycache__',
  '.DS_Store',
  'Thumbs.db',
  '*.swp',
  '*.tmp',
  '*.log',
])

const KEY = {
  terminalFont: 'quillora_terminal_font',
  terminalFontSize: 'quillora_terminal_font_size',
  terminalLineHeight: 'quillora_terminal_line_height',
  browserFont: 'quillora_browser_font',
  browserFontSize: 'quillora_browser_font_size',
  browserDensity: 'quillora_browser_density',
  uiFontSize: 'quillora_ui_font_size',
  vimMode: 'quillora_editor_vim_mode',
  editorFontSize: 'quillora_editor_font_size',
  externalEditor: 'quillora_external_editor',
  customEditor: 'quillora_custom_external_editor',
  keymaps: 'quillora_keymaps',
  keymapOpenFlag: 'quillora_keymap_ctrl_shift_p_v1',
  ignoreEnabled: 'quillora_enable_transfer_ignore',
  ignoreDefaultOffFlag: 'quillora_transfer_ignore_default_disabled_v1',
  ignorePatterns: 'quillora_transfer_ignore_patterns',
  ftpMode: 'quillora_ftp_transfer_mode',
} as const

const readText = (key: string, fallback: string) => localStorage.getItem(key) ?? fallback

// A missing key, a text that is not a number and 0 all give the default.
function readNumber(key: string, fallback: number): number {
  const n = Number(localStorage.getItem(key) ?? '')
  return n || fallback
}

export function uiFontScale(size: unknown): string {
  const n = Number(size) || DEFAULT_UI_FONT_SIZE
  const clamped = Math.min(18, Math.max(11, n))
  return String(Math.round((clamped / 12) * 10000) / 10000)
}

function loadKeymaps(): ShortcutRecord {
  const raw = localStorage.getItem(KEY.keymaps)
  const flagMissing = localStorage.getItem(KEY.keymapOpenFlag) === null
  // Set the flag on a first start too, so a user who later picks "Ctrl+," keeps it.
  if (flagMissing) localStorage.setItem(KEY.keymapOpenFlag, 'true')
  if (raw === null) return { ...DEFAULT_SHORTCUTS }
  let stored: Record<string, unknown>
  try {
    const parsed: unknown = JSON.parse(raw)
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) throw new Error('not a record')
    stored = { ...(parsed as Record<string, unknown>) }
  } catch (error) {
    console.warn('Failed to parse saved keymaps:', error)
    return { ...DEFAULT_SHORTCUTS }
  }
  let changed = false
  // Older records had Refresh on F5 taken by Copy.
  if (stored.transferCopy === 'F5' && !('refresh' in stored)) {
    stored.transferCopy = 'Alt+F5'
    stored.refresh = 'F5'
    changed = true
  }
  if (!('refresh' in stored)) stored.refresh = DEFAULT_SHORTCUTS.refresh
  if (flagMissing && (stored.openKeymap === undefined || stored.openKeymap === 'Ctrl+,')) {
    stored.openKeymap = DEFAULT_SHORTCUTS.openKeymap
    changed = true
  }
  const record: ShortcutRecord = { ...DEFAULT_SHORTCUTS }
  for (const [id, shortcut] of Object.entries(stored)) {
    if (typeof shortcut === 'string') (record as Record<string, string>)[id] = shortcut
  }
  if (changed) localStorage.setItem(KEY.keymaps, JSON.stringify(record))
  return record
}

function loadIgnoreEnabled(): boolean {
  if (localStorage.getItem(KEY.ignoreDefaultOffFlag) !== null) return localStorage.getItem(KEY.ignoreEnabled) === 'true'
  localStorage.setItem(KEY.ignoreDefaultOffFlag, 'true')
  localStorage.setItem(KEY.ignoreEnabled, 'false')
  return false
}

// The user's own list is kept as entered: patterns they added ("dist", "build", ...) are theirs to remove.
function loadIgnorePatterns(): string[] {
  const raw = localStorage.getItem(KEY.ignorePatterns)
  if (raw === null) return [...DEFAULT_IGNORE_PATTERNS]
  try {
    const parsed: unknown = JSON.parse(raw)
    const list = Array.isArray(parsed) ? parsed.filter((p): p is string => typeof p === 'string') : []
    return list.length ? list : [...DEFAULT_IGNORE_PATTERNS]
  } catch (error) {
    console.warn('Failed to parse saved transfer ignore patterns:', error)
    return [...DEFAULT_IGNORE_PATTERNS]
  }
}

function loadFtpMode(): FtpTransferMode {
  const mode = localStorage.getItem(KEY.ftpMode)
  return mode === 'binary' || mode === 'ascii' ? mode : 'auto'
}

function persist<T>(source: Ref<T>, key: string, toText: (value: T) => string = String, deep = false) {
  watch(source, (value) => localStorage.setItem(key, toText(value)), { flush: 'sync', deep })
}

export function applyUiFontScale(size: unknown): void {
  document.documentElement.style.setProperty('--ui-font-scale', uiFontScale(size))
}

export const useSettingsStore = defineStore('settings', () => {
  const terminalFontFamily = ref(readText(KEY.terminalFont, DEFAULT_TERMINAL_FONT))
  const terminalFontSize = ref(readNumber(KEY.terminalFontSize, DEFAULT_TERMINAL_FONT_SIZE))
  const terminalLineHeight = ref(readNumber(KEY.terminalLineHeight, DEFAULT_TERMINAL_LINE_HEIGHT))
  const browserFontFamily = ref(readText(KEY.browserFont, DEFAULT_BROWSER_FONT))
  const browserFontSize = ref(readNumber(KEY.browserFontSize, DEFAULT_BROWSER_FONT_SIZE))
  const browserRowDensity = ref<BrowserRowDensity | string>(readText(KEY.browserDensity, 'normal'))
  const uiFontSize = ref(readNumber(KEY.uiFontSize, DEFAULT_UI_FONT_SIZE))
  const editorVimMode = ref(localStorage.getItem(KEY.vimMode) !== 'false')
  const editorFontSize = ref(readNumber(KEY.editorFontSize, DEFAULT_EDITOR_FONT_SIZE))
  const preferredExternalEditor = ref<ExternalEditor | string>(readText(KEY.externalEditor, 'default'))
  const customExternalEditorCommand = ref(readText(KEY.customEditor, ''))
  const keymaps = ref<ShortcutRecord>(loadKeymaps())
  const enableTransferIgnoreFilter = ref(loadIgnoreEnabled())
  const transferIgnorePatterns = ref<string[]>(loadIgnorePatterns())
  const ftpTransferMode = ref<FtpTransferMode>(loadFtpMode())
  const systemFonts = ref<SystemFont[]>([])
  const isLoadingSystemFonts = ref(false)
  const isSettingsModalOpen = ref(false)
  const settingsModalTab = ref('transfers')

  persist(terminalFontFamily, KEY.terminalFont)
  persist(terminalFontSize, KEY.terminalFontSize)
  persist(terminalLineHeight, KEY.terminalLineHeight)
  persist(browserFontFamily, KEY.browserFont)
  persist(browserFontSize, KEY.browserFontSize)
  persist(browserRowDensity, KEY.browserDensity)
  persist(uiFontSize, KEY.uiFontSize)
  persist(editorVimMode, KEY.vimMode)
  persist(editorFontSize, KEY.editorFontSize)
  persist(preferredExternalEditor, KEY.externalEditor)
  persist(customExternalEditorCommand, KEY.customEditor)
  persist(keymaps, KEY.keymaps, (v) => JSON.stringify(v), true)
  persist(enableTransferIgnoreFilter, KEY.ignoreEnabled)
  persist(transferIgnorePatterns, KEY.ignorePatterns, (v) => JSON.stringify(v), true)
  persist(ftpTransferMode, KEY.ftpMode)
  watch(uiFontSize, applyUiFontScale, { flush: 'sync' })

  // The settings dialog's font list, asked for when the dialog opens: the first screen shows no
  // font list, and the start-up does not list the system's fonts for it.
  async function loadSystemFonts() {
    if (systemFonts.value.length) return
    isLoadingSystemFonts.value = true
    try {
      const fonts = await getSystemFonts()
      if (Array.isArray(fonts) && fonts.length) systemFonts.value = fonts
    } catch (error) {
      console.error('Failed to load system fonts:', error)
    } finally {
      isLoadingSystemFonts.value = false
    }
  }

  function resetUiFontDefaults() {
    uiFontSize.value = DEFAULT_UI_FONT_SIZE
    applyUiFontScale(DEFAULT_UI_FONT_SIZE)
  }

  const currentTerminalSize = () => Number(terminalFontSize.value) || DEFAULT_TERMINAL_FONT_SIZE
  const zoomInTerminal = () => (terminalFontSize.value = Math.min(32, currentTerminalSize() + 1))
  const zoomOutTerminal = () => (terminalFontSize.value = Math.max(8, currentTerminalSize() - 1))
  const resetTerminalZoom = () => (terminalFontSize.value = DEFAULT_TERMINAL_FONT_SIZE)

  function resetTerminalDefaults() {
    terminalFontFamily.value = DEFAULT_TERMINAL_FONT
    terminalFontSize.value = DEFAULT_TERMINAL_FONT_SIZE
    terminalLineHeight.value = DEFAULT_TERMINAL_LINE_HEIGHT
  }

  function resetBrowserDefaults() {
    browserFontFamily.value = DEFAULT_BROWSER_FONT
    browserFontSize.value = DEFAULT_BROWSER_FONT_SIZE
    browserRowDensity.value = 'normal'
  }

  function updateKeymap(id: KeymapActionId, shortcut: string) {
    keymaps.value = { ...keymaps.value, [id]: shortcut }
  }
  const resetKeymapAction = (id: KeymapActionId) => updateKeymap(id, DEFAULT_SHORTCUTS[id])
  const resetAllKeymaps = () => (keymaps.value = { ...DEFAULT_SHORTCUTS })
  function applyKeymapPreset(presetId: string) {
    const preset = KEYMAP_SCHEMES.find((s) => s.id === presetId)
    if (preset) keymaps.value = { ...preset.shortcuts }
  }

  function addIgnorePattern(text: string): boolean {
    const pattern = text.trim()
    const lower = pattern.toLowerCase()
    if (!pattern || transferIgnorePatterns.value.some((p) => p.toLowerCase() === lower)) return false
    transferIgnorePatterns.value.push(pattern)
    return true
  }

  function removeIgnorePattern(text: string) {
    const lower = text.trim().toLowerCase()
    transferIgnorePatterns.value = transferIgnorePatterns.value.filter((p) => p.toLowerCase() !== lower)
  }

  const resetIgnorePatterns = () => (transferIgnorePatterns.value = [...DEFAULT_IGNORE_PATTERNS])

  function getMatchedIgnorePattern(name: string, relativePath?: string): string | undefined {
    if (!enableTransferIgnoreFilter.value || !transferIgnorePatterns.value.length) return undefined
    const lowerName = name.trim().toLowerCase()
    let path: string | undefined
    let components: string[] = []
    if (relativePath) {
      const slashed = relativePath.replace(/\\/g, '/')
      // Only a path relative to the transfer root: a drive or absolute path would match its own ancestors.
      if (!slashed.includes(':') && !slashed.startsWith('/')) {
        path = slashed.toLowerCase()
        components = path.split('/').filter(Boolean)
      }
    }
    return transferIgnorePatterns.value.find((stored) => {
      const p = stored.trim().replace(/^\/+/, '').toLowerCase()
      if (!p) return false
      if (p === lowerName || components.includes(p)) return true
      if (p.startsWith('*')) {
        const suffix = p.slice(1)
        return lowerName.endsWith(suffix) || (path !== undefined && path.endsWith(suffix))
      }
      if (p.endsWith('*')) {
        const prefix = p.slice(0, -1)
        return lowerName.startsWith(prefix) || (path !== undefined && path.startsWith(prefix))
      }
      return false
    })
  }

  const isPatternIgnored = (name: string, relativePath?: string) =>
    getMatchedIgnorePattern(name, relativePath) !== undefined

  const NEXT_FTP_MODE: Record<FtpTransferMode, FtpTransferMode> = { auto: 'binary', binary: 'ascii', ascii: 'auto' }
  function cycleFtpTransferMode(): FtpTransferMode {
    ftpTransferMode.value = NEXT_FTP_MODE[ftpTransferMode.value]
    return ftpTransferMode.value
  }

  function openSettings(tab?: string) {
    if (tab) settingsModalTab.value = tab
    isSettingsModalOpen.value = true
  }
  const closeSettings = () => (isSettingsModalOpen.value = false)

  applyUiFontScale(uiFontSize.value)

  return {
    terminalFontFamily,
    terminalFontSize,
    terminalLineHeight,
    browserFontFamily,
    browserFontSize,
    browserRowDensity,
    uiFontSize,
    editorVimMode,
    editorFontSize,
    preferredExternalEditor,
    customExternalEditorCommand,
    keymaps,
    enableTransferIgnoreFilter,
    transferIgnorePatterns,
    ftpTransferMode,
    systemFonts,
    isLoadingSystemFonts,
    isSettingsModalOpen,
    settingsModalTab,
    loadSystemFonts,
    applyUiFontScale,
    resetUiFontDefaults,
    zoomInTerminal,
    zoomOutTerminal,
    resetTerminalZoom,
    resetTerminalDefaults,
    resetBrowserDefaults,
    updateKeymap,
    resetKeymapAction,
    resetAllKeymaps,
    applyKeymapPreset,
    addIgnorePattern,
    removeIgnorePattern,
    resetIgnorePatterns,
    getMatchedIgnorePattern,
    isPatternIgnored,
    cycleFtpTransferMode,
    openSettings,
    closeSettings,
  }
})
