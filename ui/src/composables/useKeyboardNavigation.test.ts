import { afterEach, describe, expect, it, vi } from 'vitest'
import { computed, ref } from 'vue'
import type { FileEntry } from './useBrowserListing'
import {
  escapeStep,
  findGlobalRule,
  findTypeAheadMatch,
  isTypingTarget,
  useKeyboardNavigation,
  type EscapeState,
  type KeyboardNavigationOptions,
  type Pane,
} from './useKeyboardNavigation'
import { DEFAULT_SHORTCUTS } from '@/utils/shortcuts'

const k = (key: string, mods: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey', boolean>> = {}) => ({
  key,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
})

describe('global key rules', () => {
  it.each<[string, ReturnType<typeof k>, string | null]>([
    ['Alt+F5 transfers', k('F5', { altKey: true }), 'transferCopy'],
    ['F5 refreshes', k('F5'), 'refresh'],
    ['Ctrl+F5 refreshes', k('F5', { ctrlKey: true }), 'refresh'],
    ['Shift+F5 refreshes', k('F5', { shiftKey: true }), 'refresh'],
    ['Ctrl+R refreshes', k('r', { ctrlKey: true }), 'refresh'],
    ['F6 moves', k('F6'), 'transferMove'],
    ['F7 makes a folder', k('F7'), 'newFolder'],
    ['Backspace goes up', k('Backspace'), 'navUp'],
    ['Delete deletes', k('Delete'), 'delete'],
    ['F8 deletes', k('F8'), 'delete'],
    ['Ctrl+Shift+C compares', k('C', { ctrlKey: true, shiftKey: true }), 'toggleComparison'],
    ['Ctrl+C copies', k('c', { ctrlKey: true }), 'copy'],
    ['Space opens quick look', k(' '), 'quickLook'],
    ['Escape cascades', k('Escape'), 'escape'],
    ['a letter navigates', k('r'), 'navigate'],
    ['Tab switches panes', k('Tab'), 'togglePane'],
  ])('%s', (_name, event, rule) => expect(findGlobalRule(event, DEFAULT_SHORTCUTS, false, false)).toBe(rule))

  it('a changed keymap replaces the fallback keys', () => {
    const keys = { ...DEFAULT_SHORTCUTS, transferMove: 'Ctrl+M' }
    expect(findGlobalRule(k('m', { ctrlKey: true }), keys, false, false)).toBe('transferMove')
    expect(findGlobalRule(k('F6'), keys, false, false)).toBe('navigate')
    // An emptied setting brings back its fallback keys.
    expect(findGlobalRule(k('ArrowUp', { altKey: true }), { ...DEFAULT_SHORTCUTS, navUp: '' }, false, false)).toBe(
      'navUp',
    )
    expect(findGlobalRule(k('ArrowUp', { altKey: true }), DEFAULT_SHORTCUTS, false, false)).toBe('navigate')
    // F5 refreshes whatever the refresh setting says.
    expect(findGlobalRule(k('F5'), { ...DEFAULT_SHORTCUTS, refresh: 'Ctrl+Shift+R' }, false, false)).toBe('refresh')
  })

  it.each<[string, ReturnType<typeof k>, boolean, boolean, string | null]>([
    ['Backspace in a text field', k('Backspace'), true, false, null],
    ['Ctrl+C in a text field', k('c', { ctrlKey: true }), true, false, null],
    ['Ctrl+F in a text field', k('f', { ctrlKey: true }), true, false, 'toggleFilter'],
    ['Ctrl+Shift+C in a text field', k('C', { ctrlKey: true, shiftKey: true }), true, false, 'toggleComparison'],
    ['F5 under a dialog', k('F5'), false, true, null],
    ['Ctrl+A under a dialog', k('a', { ctrlKey: true }), false, true, 'selectAll'],
    ['Escape in a text field', k('Escape'), true, true, 'escape'],
  ])('%s', (_name, event, typing, dialog, rule) =>
    expect(findGlobalRule(event, DEFAULT_SHORTCUTS, typing, dialog)).toBe(rule),
  )
})

describe('Escape cascade', () => {
  const calm: EscapeState = {
    showDeleteConfirm: false,
    anyDialog: false,
    showLocalFilter: false,
    localQuery: '',
    showRemoteFilter: false,
    remoteQuery: '',
    isComparing: false,
    hideIdentical: false,
  }
  it.each<[Partial<EscapeState>, string]>([
    [{ showDeleteConfirm: true, anyDialog: true }, 'closeDeleteConfirm'],
    [{ anyDialog: true, showLocalFilter: true, localQuery: 'x' }, 'closeDialogs'],
    [{ showLocalFilter: true, localQuery: 'x', showRemoteFilter: true, remoteQuery: 'y' }, 'clearLocalFilter'],
    [{ showLocalFilter: true, showRemoteFilter: true, remoteQuery: 'y' }, 'clearRemoteFilter'],
    [{ showLocalFilter: true, showRemoteFilter: true }, 'closeLocalFilter'],
    [{ showRemoteFilter: true, isComparing: true }, 'closeRemoteFilter'],
    [{ isComparing: true, hideIdentical: true }, 'showIdentical'],
    [{ isComparing: true }, 'endComparison'],
    [{}, 'clearSelection'],
  ])('%j → %s', (state, step) => expect(escapeStep({ ...calm, ...state })).toBe(step))
})

describe('type-ahead', () => {
  const rows = ['alpha', 'rain', 'red', 'Readme', 'zeta', '.gitignore'].map((name) => ({ name }))
  it.each<[string, number | null, boolean, number | null]>([
    ['r', null, true, 1],
    ['r', 1, true, 2],
    ['r', 3, true, 1],
    ['re', 1, false, 2],
    ['re', 3, false, 3],
    ['g', null, false, 5],
    ['.g', null, false, 5],
    ['q', 0, true, null],
    ['', 0, true, null],
  ])('%j from %s (cycle %s) → %s', (text, current, cycle, found) =>
    expect(findTypeAheadMatch(rows, text, current, cycle)).toBe(found),
  )
})

describe('typing targets', () => {
  it('knows fields, editors and the terminal', () => {
    document.body.innerHTML = `<input id="i"><input id="c" type="checkbox"><textarea id="t"></textarea><div contenteditable="true" id="e"></div>
      <div class="cm-editor"><span id="cm"></span></div><div class="xterm"><textarea id="x"></textarea></div><div id="plain"></div>`
    const at = (id: string) => document.getElementById(id)
    expect(['i', 'c', 't', 'cm', 'x'].map((id) => isTypingTarget(at(id)))).toEqual([true, true, true, true, true])
    expect(isTypingTarget(at('plain'))).toBe(false)
    expect(isTypingTarget({ target: at('i') })).toBe(true)
  })
})

// The composable with a pane of rows: what keys do to the selection.
function harness(names: string[], canUp = true, conflictOpen = false, state: Partial<KeyboardNavigationOptions> = {}) {
  const files = names.map<FileEntry>((name, i) => ({ name, path: `/d/${name}`, is_dir: i === 0 }))
  const activePane = ref<Pane>('remote')
  const paths = ref(new Set<string>())
  const anchor = ref<number | null>(null)
  const last = ref<number | null>(null)
  const parent = ref(false)
  const calls: string[] = []
  const note =
    (name: string) =>
    (...args: unknown[]) =>
      void calls.push(`${name}${args.length ? ':' + JSON.stringify(args[0]) : ''}`)
  const nav = useKeyboardNavigation({
    active: true,
    sessionId: 's1',
    activePane,
    keymaps: DEFAULT_SHORTCUTS,
    selectedLocalFiles: [],
    selectedRemoteFiles: computed(() => files.filter((f) => paths.value.has(f.path))),
    selectedLocalPaths: ref(new Set()),
    selectedRemotePaths: paths,
    localSelectionAnchor: ref(null),
    remoteSelectionAnchor: anchor,
    lastLocalClickedIndex: ref(null),
    lastRemoteClickedIndex: last,
    isLocalParentSelected: ref(false),
    isRemoteParentSelected: parent,
    localParentPath: null,
    remoteParentPath: '/',
    filteredLocalFiles: [],
    filteredRemoteFiles: files,
    canNavigateLocalUp: false,
    canNavigateRemoteUp: canUp,
    showQuickLook: ref(false),
    quickLookFile: ref(null),
    showEditorModal: false,
    showDeleteConfirmModal: false,
    showLocalFilter: false,
    showRemoteFilter: false,
    localSearchQuery: '',
    remoteSearchQuery: '',
    isComparing: false,
    hideIdenticalFiles: ref(false),
    hasClipboard: false,
    setSelectedPath: () => {},
    onRenameSelected: note('rename'),
    onDeleteLocal: note('deleteLocal'),
    onDeleteRemote: note('deleteRemote'),
    onToggleComparison: note('compare'),
    onToggleFilter: note('filter'),
    onSelectAll: note('selectAll'),
    onOpenQuickLook: note('quickLook'),
    onCloseDeleteConfirm: note('closeDelete'),
    onCloseContextMenu: note('closeMenu'),
    onCloseOtherModals: note('closeModals'),
    onNavigateLocalUp: note('upLocal'),
    onNavigateRemoteUp: note('upRemote'),
    onLocalRowDoubleClick: note('openLocal'),
    onRemoteRowDoubleClick: note('openRemote'),
    onScrollToRow: () => {},
    onTogglePane: note('togglePane'),
    onEditPath: note('editPath'),
    onRefresh: note('refresh'),
    onTransferCopy: note('transferCopy'),
    onTransferMove: note('transferMove'),
    onNewFolder: note('newFolder'),
    onNavigateBack: note('back'),
    onNavigateForward: note('forward'),
    onCopy: note('copy'),
    onCut: note('cut'),
    onPaste: note('paste'),
    onDuplicate: note('duplicate'),
    onClearFilter: note('clearFilter'),
    onCloseFilter: note('closeFilter'),
    onEndComparison: note('endCompare'),
    onSkipConflict: note('skipConflict'),
    onOpenSearch: note('search'),
    isAnyModalOpen: false,
    conflictOpen,
    ...state,
  })
  const press = (key: string, mods: Parameters<typeof k>[1] = {}, target: EventTarget = document.body) => {
    const e = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...mods })
    Object.defineProperty(e, 'target', { value: target })
    nav.handleGlobalKeyDown(e)
    return e
  }
  const selected = () => files.filter((f) => paths.value.has(f.path)).map((f) => f.name)
  return { press, selected, parent, calls, last, nav }
}

describe('keys in a pane', () => {
  afterEach(() => vi.useRealTimers())

  it('Arrow Down selects the parent row first, then the rows; Shift extends from the anchor', () => {
    const h = harness(['src', 'a', 'b', 'c', 'd'])
    h.press('ArrowDown')
    expect(h.parent.value).toBe(true)
    h.press('ArrowDown')
    expect(h.selected()).toEqual(['src'])
    for (let i = 0; i < 3; i++) h.press('ArrowDown', { shiftKey: true })
    expect(h.selected()).toEqual(['src', 'a', 'b', 'c'])
    h.press('ArrowDown')
    expect(h.selected()).toEqual(['d'])
    h.press('Home')
    expect(h.parent.value).toBe(true)
    h.press('End')
    expect(h.selected()).toEqual(['d'])
  })

  it('Enter opens the row or goes up from the parent row', () => {
    const h = harness(['src', 'a'])
    h.press('ArrowDown')
    h.press('Enter')
    h.press('ArrowDown')
    h.press('Enter')
    expect(h.calls).toEqual(['upRemote', 'openRemote:' + JSON.stringify({ name: 'src', path: '/d/src', is_dir: true })])
  })

  it('type-ahead cycles on a repeated letter and starts again after 700 ms', () => {
    vi.useFakeTimers()
    const h = harness(['alpha', 'rain', 'red', 'rock', 'zulu'], false)
    h.press('r')
    expect(h.selected()).toEqual(['rain'])
    h.press('r')
    expect(h.selected()).toEqual(['red'])
    h.press('r')
    expect(h.selected()).toEqual(['rock'])
    vi.advanceTimersByTime(701)
    h.press('r')
    expect(h.selected()).toEqual(['rain'])
    h.press('o')
    expect(h.selected()).toEqual(['rock'])
    vi.advanceTimersByTime(200)
    h.press('z')
    // "roz" matches nothing: the buffer restarts with "z".
    expect(h.selected()).toEqual(['zulu'])
  })

  it('keys typed into a field or the terminal never move the selection', () => {
    const h = harness(['a', 'b'])
    document.body.innerHTML = '<input id="f"><div class="xterm"><textarea id="x"></textarea></div>'
    for (const id of ['f', 'x']) {
      const target = document.getElementById(id)!
      for (const key of ['ArrowDown', 'a', 'Enter', 'Backspace', ' ']) {
        const e = h.press(key, {}, target)
        expect(e.defaultPrevented).toBe(false)
      }
    }
    expect(h.selected()).toEqual([])
    expect(h.parent.value).toBe(false)
    expect(h.calls).toEqual([])
  })

  it('while a file-conflict question waits, the pane keys do nothing (no dialog opens behind it) and Escape answers skip', () => {
    const h = harness(['src', 'a'], true, true)
    h.press('ArrowDown')
    for (const [key, mods] of [
      ['Delete', {}],
      ['F2', {}],
      ['F7', {}],
      ['F6', {}],
      ['a', { ctrlKey: true }],
      ['F', { ctrlKey: true, shiftKey: true }],
    ] as const) {
      const e = h.press(key, mods)
      h.nav.handleSearchKey(e)
    }
    h.press('Escape')
    expect([h.parent.value, h.calls]).toEqual([false, ['closeMenu', 'skipConflict']])
  })

  it.each<[string, Partial<KeyboardNavigationOptions>]>([
    ['a filter with text', { showRemoteFilter: true, remoteSearchQuery: 'x' }],
    ['an empty filter', { showLocalFilter: true }],
    ['a comparison hiding identical files', { isComparing: true, hideIdenticalFiles: ref(true) }],
    ['quick look', { showQuickLook: ref(true) }],
  ])(
    'while a file-conflict question waits over %s, Escape answers skip and leaves the rest as it was',
    (_name, state) => {
      const h = harness(['a'], true, true, state)
      const e = h.press('Escape')
      expect([e.defaultPrevented, h.calls]).toEqual([true, ['closeMenu', 'skipConflict']])
      // Showing identical files and closing quick look flip their flags rather than call out.
      for (const flag of [state.hideIdenticalFiles, state.showQuickLook]) if (flag) expect(flag.value).toBe(true)
    },
  )

  it('F5 refreshes the active pane, Ctrl+F5 both, Alt+F5 transfers', () => {
    const h = harness(['a'])
    h.press('F5')
    h.press('F5', { ctrlKey: true })
    h.press('F5', { shiftKey: true })
    h.press('F5', { altKey: true })
    expect(h.calls).toEqual(['refresh:"remote"', 'refresh:"both"', 'refresh:"both"', 'transferCopy'])
  })
})
