// What each pane shows and acts on, on top of the listings: active pane, sort, dotfiles, filter,
// selection, history, parent folder, bookmarks, the left pane's source (local or a second
// session), row activation and synchronized browsing.
import { computed, getCurrentInstance, nextTick, onBeforeUnmount, ref, shallowRef, watch, type Ref } from 'vue'
import { sftpListRemote, sftpResolveLocalSymlink, sftpResolveRemoteSymlink } from '@/bridge/commands'
import { useSftpStore } from '@/stores/sftp'
import { errorText, parentOfLocalPath, parentOfRemotePath } from '@/utils/paths'
import type { ComparisonResult } from './directoryComparison'
import type { RemoteFileEntry } from './useBrowserListing'
import {
  DEFAULT_REMOTE_BOOKMARKS,
  emptySelection,
  parseBookmarks,
  readSort,
  recordInHistory,
  selectionAfterClick,
  narrowRows,
  sortedVisible,
  toggledBookmark,
  type ClickKeys,
  type History,
  type Selection,
  type SortColumn,
  type SortOrder,
  type ViewEntry,
} from './paneView'

export type PaneId = 'local' | 'leftRemote' | 'remote'
export type ActivePane = 'local' | 'remote'

export const LOCAL_BOOKMARKS_KEY = 'quillora_local_bookmarks'
export const REMOTE_BOOKMARKS_KEY = 'quillora_remote_bookmarks'
export const BOOKMARKS_UPDATED_EVENT = 'quillora:bookmarks-updated'
const SORT_KEYS: Record<PaneId, [string, string]> = {
  local: ['quillora_local_sort_by', 'quillora_local_sort_order'],
  leftRemote: ['quillora_left_remote_sort_by', 'quillora_left_remote_sort_order'],
  remote: ['quillora_remote_sort_by', 'quillora_remote_sort_order'],
}

export interface ComparisonView {
  isComparing: Ref<boolean>
  hideIdenticalFiles: Ref<boolean>
  comparisonResult: Ref<ComparisonResult | null>
}

export interface PaneViewDeps {
  /** Ids of the open sessions (the session list). */
  sessionIds: () => readonly string[]
  /** Makes a session the application's active one (the right pane's own source menu). */
  setActiveSession?: (sessionId: string) => void
  /** Read lazily: the comparison is created beside this state. */
  comparison?: () => ComparisonView | null
  /** Opens the built-in editor on a file of the local side (no session) or of a session. */
  openEditor?: (path: string, sessionId: string | null) => void
  showError?: (message: string) => void
}

interface SymlinkInfo {
  resolved_path: string
  is_dir: boolean
}

function usePaneState(id: PaneId) {
  const sort = readSort(...SORT_KEYS[id])
  const sortBy = ref<SortColumn>(sort.sortBy)
  const sortOrder = ref<SortOrder>(sort.sortOrder)
  watch([sortBy, sortOrder], ([by, order]) => {
    localStorage.setItem(SORT_KEYS[id][0], by)
    localStorage.setItem(SORT_KEYS[id][1], order)
  })
  return {
    sortBy,
    sortOrder,
    showFilter: ref(false),
    searchQuery: ref(''),
    selection: shallowRef<Selection>(emptySelection()),
    history: shallowRef<History>({ paths: [], index: -1 }),
    movingInHistory: false,
  }
}
type PaneState = ReturnType<typeof usePaneState>

export function usePaneViewState(deps: PaneViewDeps) {
  const store = useSftpStore()
  const panes: Record<PaneId, PaneState> = {
    local: usePaneState('local'),
    leftRemote: usePaneState('leftRemote'),
    remote: usePaneState('remote'),
  }

  const activePane = ref<ActivePane>('local')
  const showHiddenFiles = ref(false)
  const leftSource = ref<string>('local')
  const leftIsRemote = computed(() => leftSource.value !== 'local')
  const leftPaneId = computed<PaneId>(() => (leftIsRemote.value ? 'leftRemote' : 'local'))

  // The left pane's own listing of a second session. Request numbers let only the latest answer
  // reach it, as for the main listings: a slow answer for an older folder never replaces a newer one.
  const leftRemotePath = ref('/')
  const leftRemoteFiles = shallowRef<RemoteFileEntry[]>([])
  const leftRemoteLoading = ref(false)
  const leftRemoteError = ref<string | null>(null)
  let leftRemoteRequest = 0

  async function fetchLeftRemoteDir(path?: string): Promise<void> {
    const sessionId = leftIsRemote.value ? leftSource.value : null
    if (!sessionId) return
    const request = ++leftRemoteRequest
    const target = path || leftRemotePath.value || '.'
    leftRemoteLoading.value = true
    leftRemoteError.value = null
    try {
      const [canonical, entries] = await sftpListRemote<[string, RemoteFileEntry[]]>({
        sessionId,
        path: target,
      })
      if (request !== leftRemoteRequest || leftSource.value !== sessionId) return
      leftRemotePath.value = canonical
      leftRemoteFiles.value = entries
      store.listing.sessionRemotePaths.set(sessionId, canonical)
    } catch (error) {
      console.error('Failed to fetch left remote dir:', error)
      if (request === leftRemoteRequest) leftRemoteError.value = errorText(error)
    } finally {
      if (request === leftRemoteRequest) leftRemoteLoading.value = false
    }
  }

  // ---- visible rows -----------------------------------------------------------------------
  function hideIdenticalMap(side: 'local' | 'remote') {
    const c = deps.comparison?.()
    if (!c || !c.isComparing.value || !c.hideIdenticalFiles.value || !c.comparisonResult.value) return null
    return side === 'local' ? c.comparisonResult.value.localMap : c.comparisonResult.value.remoteMap
  }
  const rowsOf = (id: PaneId, entries: () => readonly ViewEntry[], compareSide?: 'local' | 'remote') => {
    const sorted = computed(() =>
      sortedVisible(entries(), showHiddenFiles.value, panes[id].sortBy.value, panes[id].sortOrder.value),
    )
    return computed(() =>
      narrowRows(sorted.value, panes[id].searchQuery.value, compareSide ? hideIdenticalMap(compareSide) : null),
    )
  }
  const visibleRows: Record<PaneId, Ref<ViewEntry[]>> = {
    local: rowsOf('local', () => store.listing.localFiles, 'local'),
    leftRemote: rowsOf('leftRemote', () => leftRemoteFiles.value),
    remote: rowsOf('remote', () => store.listing.remoteFiles, 'remote'),
  }
  const selectedEntries = (id: PaneId) =>
    computed(() => {
      const paths = panes[id].selection.value.paths
      return visibleRows[id].value.filter((e) => paths.has(e.path))
    })
  const selectedFiles: Record<PaneId, Ref<ViewEntry[]>> = {
    local: selectedEntries('local'),
    leftRemote: selectedEntries('leftRemote'),
    remote: selectedEntries('remote'),
  }

  // ---- paths, parents, navigation --------------------------------------------------------
  const pathOf = (id: PaneId) =>
    id === 'local' ? store.listing.localPath : id === 'remote' ? store.listing.remotePath : leftRemotePath.value
  const parentPath: Record<PaneId, Ref<string | undefined>> = {
    local: computed(() => parentOfLocalPath(store.listing.localPath)),
    leftRemote: computed(() => parentOfRemotePath(leftRemotePath.value)),
    remote: computed(() => parentOfRemotePath(store.listing.remotePath)),
  }
  const hasSession = computed(() => !!store.listing.currentSessionId)
  const canNavigateUp = (id: PaneId) => !!parentPath[id].value && (id !== 'remote' || hasSession.value)
  const canNavigateBack = (id: PaneId) => panes[id].history.value.index > 0
  const canNavigateForward = (id: PaneId) => {
    const h = panes[id].history.value
    return h.index >= 0 && h.index < h.paths.length - 1
  }

  function listPane(id: PaneId, path: string) {
    if (id === 'local') return store.listing.fetchLocalDir(path)
    if (id === 'remote') return store.listing.fetchRemoteDir(store.listing.currentSessionId, path)
    return fetchLeftRemoteDir(path)
  }

  /** Lists `path` in a pane; with synchronized browsing the other main pane follows by name. */
  async function openFolder(id: PaneId, path: string, followName?: string) {
    const work: Promise<unknown>[] = [listPane(id, path)]
    if (followName !== undefined && store.isSynchronizedBrowsing && id !== 'leftRemote') {
      const lower = followName.toLowerCase()
      if (id === 'local' && store.listing.currentSessionId) {
        const match = store.listing.remoteFiles.find((e) => e.is_dir && e.name.toLowerCase() === lower)
        if (match) work.push(store.listing.fetchRemoteDir(store.listing.currentSessionId, match.path))
      } else if (id === 'remote') {
        const match = store.listing.localFiles.find((e) => e.is_dir && e.name.toLowerCase() === lower)
        if (match) work.push(store.listing.fetchLocalDir(match.path))
      }
    }
    await Promise.all(work)
  }

  async function navigateUp(id: PaneId) {
    const parent = parentPath[id].value
    if (!parent || !canNavigateUp(id)) return
    const work: Promise<unknown>[] = [listPane(id, parent)]
    if (store.isSynchronizedBrowsing && id === 'local' && store.listing.currentSessionId) {
      const remoteParent = parentPath.remote.value
      if (remoteParent) work.push(store.listing.fetchRemoteDir(store.listing.currentSessionId, remoteParent))
    } else if (store.isSynchronizedBrowsing && id === 'remote') {
      const localParent = parentPath.local.value
      if (localParent) work.push(store.listing.fetchLocalDir(localParent))
    }
    await Promise.all(work)
  }

  async function moveInHistory(id: PaneId, step: -1 | 1) {
    const state = panes[id]
    const h = state.history.value
    const index = h.index + step
    if (index < 0 || index >= h.paths.length) return
    state.movingInHistory = true
    state.history.value = { paths: h.paths, index }
    await listPane(id, h.paths[index])
  }
  const navigateBack = (id: PaneId) => moveInHistory(id, -1)
  const navigateForward = (id: PaneId) => moveInHistory(id, 1)
  const navigateTo = (id: PaneId, path: string) => listPane(id, path)

  // "." stands for a server's start folder until its listing names it: never a place to go back to.
  const START_FOLDER = '.'
  function followHistory(id: PaneId, path: string, record: () => boolean) {
    const state = panes[id]
    if (state.movingInHistory) {
      state.movingInHistory = false
      return
    }
    if (record() && path !== START_FOLDER) state.history.value = recordInHistory(state.history.value, path)
  }

  // A new folder empties that pane's filter and selection.
  function resetForNewFolder(id: PaneId, closeFilter: boolean) {
    const state = panes[id]
    if (closeFilter) {
      state.searchQuery.value = ''
      state.showFilter.value = false
    }
    state.selection.value = emptySelection()
  }

  watch(
    () => store.listing.localPath,
    (path) => {
      resetForNewFolder('local', true)
      followHistory('local', path, () => true)
    },
    { immediate: true },
  )
  watch(
    () => store.listing.remotePath,
    (path) => {
      resetForNewFolder('remote', true)
      followHistory('remote', path, () => hasSession.value)
    },
    { immediate: true },
  )
  watch(
    leftRemotePath,
    (path) => {
      resetForNewFolder('leftRemote', false)
      followHistory('leftRemote', path, () => leftIsRemote.value)
    },
    { immediate: true },
  )
  // The right pane's history restarts with each session.
  watch(
    () => store.listing.currentSessionId,
    () => {
      panes.remote.movingInHistory = false
      panes.remote.history.value =
        store.listing.currentSessionId && store.listing.remotePath && store.listing.remotePath !== START_FOLDER
          ? { paths: [store.listing.remotePath], index: 0 }
          : { paths: [], index: -1 }
    },
  )

  // ---- selection --------------------------------------------------------------------------
  const setStoreSelected = (id: PaneId, path: string | null) => {
    if (id === 'local') store.listing.selectedLocalPath = path
    else if (id === 'remote') store.listing.selectedRemotePath = path
  }
  const activeOf = (id: PaneId): ActivePane => (id === 'remote' ? 'remote' : 'local')

  function rowClick(id: PaneId, keys: ClickKeys, entry: ViewEntry, index: number) {
    activePane.value = activeOf(id)
    const next = selectionAfterClick(panes[id].selection.value, visibleRows[id].value, index, keys)
    panes[id].selection.value = id === 'leftRemote' ? { ...next, anchor: null } : next
    setStoreSelected(id, entry.path)
  }

  function emptyClick(id: PaneId) {
    activePane.value = activeOf(id)
    panes[id].selection.value = emptySelection()
    setStoreSelected(id, null)
  }

  function parentClick(id: PaneId) {
    activePane.value = activeOf(id)
    const local = id !== 'leftRemote'
    panes[id].selection.value = {
      paths: new Set(),
      lastClicked: local ? -1 : null,
      anchor: local ? -1 : null,
      parentSelected: true,
    }
    setStoreSelected(id, parentPath[id].value ?? '')
  }

  /** Right click: an unselected row becomes the selection; no row clears it. */
  function contextSelect(id: PaneId, entry: ViewEntry | null, index?: number) {
    activePane.value = activeOf(id)
    if (!entry) {
      panes[id].selection.value = emptySelection()
      return
    }
    if (panes[id].selection.value.paths.has(entry.path)) return
    panes[id].selection.value = { ...emptySelection(), paths: new Set([entry.path]), lastClicked: index ?? null }
    setStoreSelected(id, entry.path)
  }

  function selectAll(id: PaneId) {
    const rows = visibleRows[id].value
    panes[id].selection.value = {
      ...panes[id].selection.value,
      paths: new Set(rows.map((r) => r.path)),
      lastClicked: rows.length ? 0 : null,
      parentSelected: false,
    }
  }

  // ---- sort, filter -----------------------------------------------------------------------
  function sort(id: PaneId, column: SortColumn) {
    const state = panes[id]
    if (state.sortBy.value === column) state.sortOrder.value = state.sortOrder.value === 'asc' ? 'desc' : 'asc'
    else {
      state.sortBy.value = column
      state.sortOrder.value = 'asc'
    }
  }

  /**
   * Ctrl+F and the filter button. `input` is the pane's filter field, read after rendering.
   * The right pane without a session toggles the local pane's filter.
   */
  async function toggleFilter(id: PaneId, input: () => HTMLInputElement | null | undefined) {
    if (id === 'remote' && !hasSession.value) id = 'local'
    const state = panes[id]
    const field = input()
    // The left remote pane acts on a shown filter whatever has the focus; the others only when
    // their field has it.
    const acts = state.showFilter.value && (id === 'leftRemote' || (!!field && document.activeElement === field))
    if (acts) {
      if (!state.searchQuery.value) state.showFilter.value = false
      else if (id === 'leftRemote') field?.focus()
      else field?.select()
      return
    }
    state.showFilter.value = true
    activePane.value = activeOf(id)
    await nextTick()
    const shown = input()
    shown?.focus()
    shown?.select()
  }

  function filterEscape(id: PaneId, input?: HTMLInputElement | null) {
    const state = panes[id]
    if (state.searchQuery.value) {
      state.searchQuery.value = ''
      return
    }
    state.showFilter.value = false
    if (id !== 'leftRemote') input?.blur()
  }

  // ---- bookmarks ----------------------------------------------------------------------------
  const localBookmarks = ref<string[]>([])
  const remoteBookmarks = ref<string[]>([...DEFAULT_REMOTE_BOOKMARKS])
  function loadBookmarks() {
    const local = parseBookmarks(localStorage.getItem(LOCAL_BOOKMARKS_KEY))
    const remote = parseBookmarks(localStorage.getItem(REMOTE_BOOKMARKS_KEY))
    if (local === undefined || remote === undefined) console.error('Failed to load bookmarks:', 'unreadable list')
    if (local !== undefined) localBookmarks.value = local ?? []
    if (remote !== undefined) remoteBookmarks.value = remote ?? [...DEFAULT_REMOTE_BOOKMARKS]
  }
  loadBookmarks()
  if (typeof window !== 'undefined') {
    window.addEventListener(BOOKMARKS_UPDATED_EVENT, loadBookmarks)
    onBeforeUnmountSafe(() => window.removeEventListener(BOOKMARKS_UPDATED_EVENT, loadBookmarks))
  }

  /** Toggles `path`, or the folder the pane shows. */
  function toggleBookmark(id: PaneId, path?: string) {
    const target = path ?? pathOf(id)
    if (!target) return
    if (id === 'local') {
      localBookmarks.value = toggledBookmark(localBookmarks.value, target)
      localStorage.setItem(LOCAL_BOOKMARKS_KEY, JSON.stringify(localBookmarks.value))
    } else {
      remoteBookmarks.value = toggledBookmark(remoteBookmarks.value, target)
      localStorage.setItem(REMOTE_BOOKMARKS_KEY, JSON.stringify(remoteBookmarks.value))
    }
  }

  // ---- left pane source -------------------------------------------------------------------
  async function switchLeftSource(source: string) {
    leftSource.value = source
    panes.local.selection.value = emptySelection()
    panes.leftRemote.selection.value = emptySelection()
    if (source === 'local') return
    const start = leftRemotePath.value && leftRemotePath.value !== '/' ? leftRemotePath.value : '.'
    await fetchLeftRemoteDir(start)
  }

  /** The right pane's own source menu: that session becomes the active one. */
  function switchRightSource(sessionId: string) {
    deps.setActiveSession?.(sessionId)
  }

  watch(
    () => deps.sessionIds().join('\n'),
    () => {
      if (leftIsRemote.value && !deps.sessionIds().includes(leftSource.value)) leftSource.value = 'local'
    },
  )

  // ---- activating a row -------------------------------------------------------------------
  async function activateRow(id: PaneId, entry: ViewEntry) {
    const sessionId = id === 'local' ? null : id === 'remote' ? store.listing.currentSessionId : leftSource.value
    if (id !== 'local' && !sessionId) return
    if (entry.is_dir && !entry.is_symlink) return openFolder(id, entry.path, entry.name)
    if (entry.is_symlink) {
      let info: SymlinkInfo
      try {
        info = sessionId
          ? await sftpResolveRemoteSymlink({
              sessionId,
              path: entry.path,
              symlinkTarget: entry.symlink_target ?? null,
            })
          : await sftpResolveLocalSymlink({ path: entry.path })
      } catch (error) {
        deps.showError?.(`Cannot follow symlink "${entry.name}": ${errorText(error)}`)
        return
      }
      if (info.is_dir) return openFolder(id, info.resolved_path, entry.name)
      deps.openEditor?.(info.resolved_path, sessionId)
      return
    }
    deps.openEditor?.(entry.path, sessionId)
  }

  return {
    panes,
    activePane,
    showHiddenFiles,
    leftSource,
    leftIsRemote,
    leftPaneId,
    leftRemotePath,
    leftRemoteFiles,
    leftRemoteLoading,
    leftRemoteError,
    fetchLeftRemoteDir,
    visibleRows,
    selectedFiles,
    parentPath,
    canNavigateUp,
    canNavigateBack,
    canNavigateForward,
    navigateUp,
    navigateBack,
    navigateForward,
    navigateTo,
    openFolder,
    activateRow,
    rowClick,
    emptyClick,
    parentClick,
    contextSelect,
    selectAll,
    sort,
    toggleFilter,
    filterEscape,
    localBookmarks,
    remoteBookmarks,
    toggleBookmark,
    loadBookmarks,
    switchLeftSource,
    switchRightSource,
  }
}

// Outside a component (tests, stores) there is nothing to unmount.
function onBeforeUnmountSafe(fn: () => void) {
  if (getCurrentInstance()) onBeforeUnmount(fn)
}

export type PaneViewState = ReturnType<typeof usePaneViewState>
