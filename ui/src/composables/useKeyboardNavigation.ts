// The file browser's keyboard: arrows, Home, End, Enter and type-ahead in the active pane, the
// browser's shortcuts in a fixed rule order, the Escape cascade, the remote-search key and the
// mouse's back and forward buttons. The window supplies the pane state and the actions.
import { nextTick, toValue, type MaybeRefOrGetter, type Ref } from 'vue'
import type { FileEntry } from './useBrowserListing'
import { matchShortcut, type KeyLike, type ShortcutRecord } from '@/utils/shortcuts'

export const TYPE_AHEAD_RESET_MS = 700

export type Pane = 'local' | 'remote'

/** Inputs, text fields and anything inside a code editor or the terminal. */
export function isTypingTarget(target: EventTarget | Element | null | undefined | { target?: unknown }): boolean {
  const el =
    target && 'target' in (target as object) && !(target instanceof Element)
      ? (target as { target?: unknown }).target
      : target
  if (!(el instanceof Element)) return false
  if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement)
    return true
  if (el instanceof HTMLElement && el.isContentEditable) return true
  return !!el.closest('.cm-editor, .monaco-editor, .xterm, .terminal')
}

/** The first row whose name begins with `text`, from the current row around the list; then by names without leading dots. */
export function findTypeAheadMatch(
  rows: readonly { name: string }[],
  text: string,
  current: number | null,
  cycle: boolean,
): number | null {
  if (!rows.length || !text) return null
  const valid = current !== null && current >= 0 && current < rows.length
  const start = valid ? (cycle ? (current! + 1) % rows.length : current!) : 0
  const needle = text.toLowerCase()
  const pass = (name: (n: string) => string) => {
    for (let k = 0; k < rows.length; k++) {
      const i = (start + k) % rows.length
      if (name(rows[i].name.toLowerCase()).startsWith(needle)) return i
    }
    return null
  }
  const first = pass((n) => n)
  if (first !== null || needle.startsWith('.')) return first
  return pass((n) => n.replace(/^\.+/, ''))
}

export type GlobalRule =
  | 'editPath'
  | 'togglePane'
  | 'refresh'
  | 'transferCopy'
  | 'transferMove'
  | 'newFolder'
  | 'navBack'
  | 'navForward'
  | 'navUp'
  | 'rename'
  | 'delete'
  | 'toggleComparison'
  | 'copy'
  | 'cut'
  | 'paste'
  | 'duplicate'
  | 'toggleFilter'
  | 'selectAll'
  | 'quickLook'
  | 'escape'
  | 'navigate'

interface RuleDef {
  rule: GlobalRule
  matches: (e: KeyLike, keys: Partial<ShortcutRecord>) => boolean
  noTyping?: boolean
  noDialog?: boolean
}

const mod = (e: KeyLike) => e.ctrlKey || e.metaKey
const key = (e: KeyLike, ...names: string[]) => names.some((n) => e.key.toLowerCase() === n.toLowerCase())
const plain = (e: KeyLike) => !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey
/** The setting's shortcut, or the fallback keys while the setting is empty. */
const shortcut =
  (id: keyof ShortcutRecord, fallback: ((e: KeyLike) => boolean) | null) =>
  (e: KeyLike, keys: Partial<ShortcutRecord>) => (keys[id]?.trim() ? matchShortcut(e, keys[id]) : !!fallback?.(e))
const modKey = (e: KeyLike, k: string) => mod(e) && !e.altKey && key(e, k)

export const GLOBAL_RULES: readonly RuleDef[] = [
  { rule: 'editPath', matches: shortcut('editPath', (e) => modKey(e, 'l') && !e.shiftKey), noDialog: true },
  {
    rule: 'togglePane',
    matches: shortcut('togglePane', (e) => plain(e) && key(e, 'Tab')),
    noTyping: true,
    noDialog: true,
  },
  {
    rule: 'refresh',
    matches: (e, keys) =>
      shortcut('refresh', (x) => plain(x) && key(x, 'F5'))(e, keys) ||
      (key(e, 'F5') && !e.altKey) ||
      (modKey(e, 'r') && !e.shiftKey),
    noDialog: true,
  },
  { rule: 'transferCopy', matches: shortcut('transferCopy', null), noTyping: true, noDialog: true },
  {
    rule: 'transferMove',
    matches: shortcut('transferMove', (e) => plain(e) && key(e, 'F6')),
    noTyping: true,
    noDialog: true,
  },
  {
    rule: 'newFolder',
    matches: shortcut('newFolder', (e) => plain(e) && key(e, 'F7')),
    noTyping: true,
    noDialog: true,
  },
  {
    rule: 'navBack',
    matches: shortcut('navBack', (e) => e.altKey && !mod(e) && key(e, 'ArrowLeft')),
    noTyping: true,
    noDialog: true,
  },
  {
    rule: 'navForward',
    matches: shortcut('navForward', (e) => e.altKey && !mod(e) && key(e, 'ArrowRight')),
    noTyping: true,
    noDialog: true,
  },
  {
    rule: 'navUp',
    matches: shortcut('navUp', (e) => (plain(e) && key(e, 'Backspace')) || (e.altKey && !mod(e) && key(e, 'ArrowUp'))),
    noTyping: true,
    noDialog: true,
  },
  { rule: 'rename', matches: (e) => plain(e) && key(e, 'F2'), noTyping: true, noDialog: true },
  {
    rule: 'delete',
    matches: (e, keys) =>
      shortcut('deleteFiles', (x) => plain(x) && key(x, 'Delete', 'F8'))(e, keys) || (plain(e) && key(e, 'Delete')),
    noTyping: true,
    noDialog: true,
  },
  { rule: 'toggleComparison', matches: (e) => mod(e) && e.shiftKey && !e.altKey && key(e, 'c') },
  { rule: 'copy', matches: (e) => modKey(e, 'c') && !e.shiftKey, noTyping: true, noDialog: true },
  { rule: 'cut', matches: (e) => modKey(e, 'x'), noTyping: true, noDialog: true },
  { rule: 'paste', matches: (e) => modKey(e, 'v'), noTyping: true, noDialog: true },
  { rule: 'duplicate', matches: (e) => modKey(e, 'd'), noTyping: true, noDialog: true },
  { rule: 'toggleFilter', matches: (e) => modKey(e, 'f') && !e.shiftKey },
  { rule: 'selectAll', matches: (e) => modKey(e, 'a') && !e.shiftKey, noTyping: true },
  { rule: 'quickLook', matches: (e) => e.key === ' ' && !mod(e) && !e.altKey, noTyping: true },
  { rule: 'escape', matches: (e) => key(e, 'Escape') },
]

/**
 * The first rule whose keys match; a rule held back by its condition (typing, dialog) stops the
 * search there and answers null, as that key then means nothing else.
 */
export function findGlobalRule(
  e: KeyLike,
  keys: Partial<ShortcutRecord>,
  typing: boolean,
  dialog: boolean,
): GlobalRule | null {
  for (const def of GLOBAL_RULES) {
    if (!def.matches(e, keys)) continue
    if ((def.noTyping && typing) || (def.noDialog && dialog)) return null
    return def.rule
  }
  return 'navigate'
}

export type EscapeStep =
  | 'closeDeleteConfirm'
  | 'closeDialogs'
  | 'clearLocalFilter'
  | 'clearRemoteFilter'
  | 'closeLocalFilter'
  | 'closeRemoteFilter'
  | 'showIdentical'
  | 'endComparison'
  | 'clearSelection'

export interface EscapeState {
  showDeleteConfirm: boolean
  anyDialog: boolean
  showLocalFilter: boolean
  localQuery: string
  showRemoteFilter: boolean
  remoteQuery: string
  isComparing: boolean
  hideIdentical: boolean
}

export function escapeStep(s: EscapeState): EscapeStep {
  if (s.showDeleteConfirm) return 'closeDeleteConfirm'
  if (s.anyDialog) return 'closeDialogs'
  if (s.showLocalFilter && s.localQuery) return 'clearLocalFilter'
  if (s.showRemoteFilter && s.remoteQuery) return 'clearRemoteFilter'
  if (s.showLocalFilter) return 'closeLocalFilter'
  if (s.showRemoteFilter) return 'closeRemoteFilter'
  if (s.isComparing && s.hideIdentical) return 'showIdentical'
  if (s.isComparing) return 'endComparison'
  return 'clearSelection'
}

type R<T> = MaybeRefOrGetter<T>

export interface KeyboardNavigationOptions {
  active: R<boolean>
  sessionId: R<string | null>
  activePane: Ref<Pane>
  keymaps: R<Partial<ShortcutRecord>>
  selectedLocalFiles: R<readonly FileEntry[]>
  selectedRemoteFiles: R<readonly FileEntry[]>
  selectedLocalPaths: Ref<Set<string>>
  selectedRemotePaths: Ref<Set<string>>
  localSelectionAnchor: Ref<number | null>
  remoteSelectionAnchor: Ref<number | null>
  lastLocalClickedIndex: Ref<number | null>
  lastRemoteClickedIndex: Ref<number | null>
  isLocalParentSelected: Ref<boolean>
  isRemoteParentSelected: Ref<boolean>
  localParentPath: R<string | null>
  remoteParentPath: R<string | null>
  filteredLocalFiles: R<readonly FileEntry[]>
  filteredRemoteFiles: R<readonly FileEntry[]>
  canNavigateLocalUp: R<boolean>
  canNavigateRemoteUp: R<boolean>
  showQuickLook: Ref<boolean>
  quickLookFile: Ref<FileEntry | null>
  showEditorModal: R<boolean>
  showDeleteConfirmModal: R<boolean>
  showLocalFilter: R<boolean>
  showRemoteFilter: R<boolean>
  localSearchQuery: R<string>
  remoteSearchQuery: R<string>
  isComparing: R<boolean>
  hideIdenticalFiles: Ref<boolean>
  hasClipboard: R<boolean>
  /** Where the store keeps the selected path of the local and right panes. */
  setSelectedPath: (pane: Pane, path: string | null) => void
  onRenameSelected: () => void
  onDeleteLocal: (files: FileEntry[]) => void
  onDeleteRemote: (files: FileEntry[]) => void
  onToggleComparison: () => void
  onToggleFilter: (pane: Pane) => void
  onSelectAll: (pane: Pane) => void
  onOpenQuickLook: (file?: FileEntry) => void
  onCloseDeleteConfirm: () => void
  onCloseContextMenu: () => void
  onCloseOtherModals: () => void
  onNavigateLocalUp: () => void
  onNavigateRemoteUp: () => void
  onLocalRowDoubleClick: (entry: FileEntry) => void
  onRemoteRowDoubleClick: (entry: FileEntry) => void
  onScrollToRow: (pane: Pane, index: number) => void
  onTogglePane: () => void
  onEditPath: (pane: Pane) => void
  onRefresh: (which: Pane | 'both') => void
  onTransferCopy: () => void
  onTransferMove: () => void
  onNewFolder: (pane: Pane) => void
  onNavigateBack: (pane: Pane) => void
  onNavigateForward: (pane: Pane) => void
  onCopy: (pane: Pane, files: FileEntry[]) => void
  onCut: (pane: Pane, files: FileEntry[]) => void
  onPaste: (pane: Pane) => void
  onDuplicate: (pane: Pane, file: FileEntry) => void
  onClearFilter: (pane: Pane) => void
  onCloseFilter: (pane: Pane) => void
  onEndComparison: () => void
  onSkipConflict: () => void
  onOpenSearch: () => void
  isAnyModalOpen: R<boolean>
  /** A file-conflict question is waiting: only Escape (its "skip") reaches the browser's keys. */
  conflictOpen?: R<boolean>
}

export function useKeyboardNavigation(o: KeyboardNavigationOptions) {
  const buffer = { text: '', pane: null as Pane | null, timer: null as ReturnType<typeof setTimeout> | null }

  function clearTypeAhead() {
    if (buffer.timer) clearTimeout(buffer.timer)
    buffer.timer = null
    buffer.text = ''
    buffer.pane = null
  }

  const side = (isLeft: boolean) => ({
    rows: toValue(isLeft ? o.filteredLocalFiles : o.filteredRemoteFiles),
    paths: isLeft ? o.selectedLocalPaths : o.selectedRemotePaths,
    anchor: isLeft ? o.localSelectionAnchor : o.remoteSelectionAnchor,
    last: isLeft ? o.lastLocalClickedIndex : o.lastRemoteClickedIndex,
    parent: isLeft ? o.isLocalParentSelected : o.isRemoteParentSelected,
    parentPath: toValue(isLeft ? o.localParentPath : o.remoteParentPath),
    canUp: toValue(isLeft ? o.canNavigateLocalUp : o.canNavigateRemoteUp),
    pane: (isLeft ? 'local' : 'remote') as Pane,
  })

  function applySelection(isLeft: boolean, index: number, previous: number | null, withShift: boolean) {
    const s = side(isLeft)
    if (index === -1) {
      s.parent.value = true
      s.paths.value = new Set()
      s.last.value = -1
      s.anchor.value = -1
      o.setSelectedPath(s.pane, s.parentPath ?? '')
      o.onScrollToRow(s.pane, -1)
      return
    }
    if (index < 0 || index >= s.rows.length) return
    s.parent.value = false
    if (withShift && previous !== null && previous >= 0) {
      const from = s.anchor.value !== null && s.anchor.value >= 0 ? s.anchor.value : previous
      const [a, b] = from <= index ? [from, index] : [index, from]
      s.paths.value = new Set(s.rows.slice(a, b + 1).map((r) => r.path))
      s.last.value = index
    } else {
      s.anchor.value = index
      s.last.value = index
      s.paths.value = new Set([s.rows[index].path])
    }
    o.setSelectedPath(s.pane, s.rows[index].path)
    o.onScrollToRow(s.pane, index)
  }

  function currentIndex(isLeft: boolean): number | null {
    const s = side(isLeft)
    if (s.parent.value) return -1
    const last = s.last.value
    if (last !== null && last >= 0 && last < s.rows.length) return last
    const at = s.rows.findIndex((r) => s.paths.value.has(r.path))
    return at >= 0 ? at : null
  }

  function followQuickLook(isLeft: boolean, index: number) {
    const entry = side(isLeft).rows[index]
    if (o.showQuickLook.value && entry && !entry.is_dir) o.quickLookFile.value = entry
  }

  function focusFirstItem(pane: Pane) {
    const isLeft = pane === 'local'
    o.activePane.value = pane
    if (side(isLeft).rows.length) applySelection(isLeft, 0, null, false)
    ;(document.activeElement as HTMLElement | null)?.blur?.()
  }

  function handleKeyNavigation(e: KeyboardEvent) {
    if (!toValue(o.active) || isTypingTarget(e.target) || toValue(o.isAnyModalOpen)) return
    const isLeft = o.activePane.value === 'local'
    const s = side(isLeft)
    const top = s.canUp ? -1 : 0
    const bottom = s.rows.length - 1
    if (!s.rows.length && !s.canUp) return
    const current = currentIndex(isLeft)
    const handled = () => e.preventDefault()

    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      clearTypeAhead()
      const next =
        e.key === 'ArrowDown'
          ? current === null
            ? top
            : Math.min(current + 1, bottom)
          : current === null
            ? bottom
            : Math.max(current - 1, top)
      applySelection(isLeft, next, current, e.shiftKey)
      followQuickLook(isLeft, next)
      return handled()
    }
    if (e.key === 'Home' || e.key === 'End') {
      applySelection(isLeft, e.key === 'Home' ? top : bottom, current, false)
      return handled()
    }
    if (e.key === 'Enter') {
      if (current === -1) (isLeft ? o.onNavigateLocalUp : o.onNavigateRemoteUp)()
      else if (current !== null && s.rows[current])
        (isLeft ? o.onLocalRowDoubleClick : o.onRemoteRowDoubleClick)(s.rows[current])
      return handled()
    }
    if (e.key.length === 1 && e.key !== ' ' && !e.ctrlKey && !e.metaKey && !e.altKey && s.rows.length) {
      if (buffer.pane !== null && buffer.pane !== s.pane) clearTypeAhead()
      buffer.pane = s.pane
      if (buffer.timer) clearTimeout(buffer.timer)
      buffer.timer = setTimeout(clearTypeAhead, TYPE_AHEAD_RESET_MS)
      const letter = e.key.toLowerCase()
      buffer.text += letter
      const repeated = [...buffer.text].every((c) => c === buffer.text[0])
      const from = current !== null && current >= 0 ? current : null
      let match = repeated
        ? findTypeAheadMatch(s.rows, letter, from, true)
        : findTypeAheadMatch(s.rows, buffer.text, from, false)
      if (match === null && !repeated) {
        buffer.text = letter
        match = findTypeAheadMatch(s.rows, letter, from, true)
      }
      if (match !== null) {
        applySelection(isLeft, match, current, false)
        followQuickLook(isLeft, match)
      }
      return handled()
    }
  }

  function togglePane() {
    o.activePane.value = toValue(o.sessionId) ? (o.activePane.value === 'local' ? 'remote' : 'local') : 'local'
    void nextTick(() => {
      const isLeft = o.activePane.value === 'local'
      const s = side(isLeft)
      if (!s.rows.length || s.paths.value.size || s.parent.value) return
      applySelection(isLeft, s.canUp ? -1 : 0, null, false)
    })
    o.onTogglePane()
  }

  function runEscape() {
    const step = escapeStep({
      showDeleteConfirm: toValue(o.showDeleteConfirmModal),
      anyDialog: toValue(o.isAnyModalOpen),
      showLocalFilter: toValue(o.showLocalFilter),
      localQuery: toValue(o.localSearchQuery),
      showRemoteFilter: toValue(o.showRemoteFilter),
      remoteQuery: toValue(o.remoteSearchQuery),
      isComparing: toValue(o.isComparing),
      hideIdentical: o.hideIdenticalFiles.value,
    })
    switch (step) {
      case 'closeDeleteConfirm':
        return o.onCloseDeleteConfirm()
      case 'closeDialogs':
        return o.onCloseOtherModals()
      case 'clearLocalFilter':
        return o.onClearFilter('local')
      case 'clearRemoteFilter':
        return o.onClearFilter('remote')
      case 'closeLocalFilter':
        return o.onCloseFilter('local')
      case 'closeRemoteFilter':
        return o.onCloseFilter('remote')
      case 'showIdentical':
        return void (o.hideIdenticalFiles.value = false)
      case 'endComparison':
        return o.onEndComparison()
      case 'clearSelection': {
        o.onCloseContextMenu()
        const s = side(o.activePane.value === 'local')
        s.paths.value = new Set()
        s.parent.value = false
        s.last.value = null
        o.setSelectedPath(s.pane, null)
      }
    }
  }

  function handleGlobalKeyDown(e: KeyboardEvent) {
    if (!toValue(o.active) || toValue(o.showEditorModal)) return
    // The question stands in front of everything else: Escape answers it, and no other step of the
    // Escape chain (a filter, a comparison, quick look) may take the key first.
    if (toValue(o.conflictOpen)) {
      if (e.key !== 'Escape') return
      e.preventDefault()
      e.stopPropagation()
      o.onCloseContextMenu()
      return o.onSkipConflict()
    }
    const typing = isTypingTarget(e.target)
    if (o.showQuickLook.value) {
      if (e.key === 'Escape' || (e.key === ' ' && !typing)) {
        e.preventDefault()
        e.stopPropagation()
        o.showQuickLook.value = false
      }
      return
    }
    const rule = findGlobalRule(e, toValue(o.keymaps), typing, toValue(o.isAnyModalOpen))
    if (rule === null) return
    if (rule === 'navigate') return handleKeyNavigation(e)
    const pane = o.activePane.value
    const isLeft = pane === 'local'
    const selection = [...toValue(isLeft ? o.selectedLocalFiles : o.selectedRemoteFiles)]
    const run: Record<Exclude<GlobalRule, 'navigate'>, () => void> = {
      editPath: () => o.onEditPath(pane),
      togglePane,
      refresh: () => o.onRefresh(e.ctrlKey || e.metaKey || e.shiftKey ? 'both' : pane),
      transferCopy: () => o.onTransferCopy(),
      transferMove: () => o.onTransferMove(),
      newFolder: () => o.onNewFolder(pane),
      navBack: () => o.onNavigateBack(pane),
      navForward: () => o.onNavigateForward(pane),
      navUp: () => side(isLeft).canUp && (isLeft ? o.onNavigateLocalUp : o.onNavigateRemoteUp)(),
      rename: () => o.onRenameSelected(),
      delete: () => selection.length && (isLeft ? o.onDeleteLocal : o.onDeleteRemote)(selection),
      toggleComparison: () => o.onToggleComparison(),
      copy: () => selection.length && o.onCopy(pane, selection),
      cut: () => selection.length && o.onCut(pane, selection),
      paste: () => toValue(o.hasClipboard) && o.onPaste(pane),
      duplicate: () => selection.length === 1 && o.onDuplicate(pane, selection[0]),
      toggleFilter: () => o.onToggleFilter(pane),
      selectAll: () => o.onSelectAll(pane),
      quickLook: () => o.onOpenQuickLook(),
      escape: runEscape,
    }
    e.preventDefault()
    e.stopPropagation()
    run[rule]()
  }

  function handleSearchKey(e: KeyboardEvent) {
    if (!toValue(o.active) || !toValue(o.sessionId) || toValue(o.conflictOpen)) return
    if ((e.ctrlKey || e.metaKey) && e.shiftKey && !e.altKey && e.key.toLowerCase() === 'f') {
      e.preventDefault()
      e.stopPropagation()
      o.onOpenSearch()
    }
  }

  function handleAuxClick(e: MouseEvent) {
    if (!toValue(o.active) || toValue(o.isAnyModalOpen) || toValue(o.conflictOpen)) return
    if (e.button !== 3 && e.button !== 4) return
    e.preventDefault()
    if (e.button === 3) o.onNavigateBack(o.activePane.value)
    else o.onNavigateForward(o.activePane.value)
  }

  return {
    handleGlobalKeyDown,
    handleKeyNavigation,
    handleSearchKey,
    handleAuxClick,
    applySelection,
    focusFirstItem,
    clearTypeAhead,
    isTypingTarget,
  }
}
