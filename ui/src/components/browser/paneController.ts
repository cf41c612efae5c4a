// What both panes, the context menu and the keys ask of the browser: where an action acts, listing
// again, transfers of the selection, opening files, the clipboard and the other file flows. The
// browser creates it once and provides it; the panes' and the menu's hosts call it.
import { computed, nextTick, reactive, ref, watch } from 'vue'
import { sftpOpenInDefaultApp } from '@/bridge/commands'
import type { FileEntry } from '@/composables/useBrowserListing'
import type { DirectoryComparison } from '@/composables/useDirectoryComparison'
import type { DialogTarget, FileDialogActions } from '@/composables/useFileDialogActions'
import type { PaneId, PaneViewState } from '@/composables/usePaneViewState'
import type { BatchReport } from '@/composables/transferTypes'
import { menuPosition } from '@/components/context-menu/menuEntries'
import { useExternalEditStore } from '@/stores/externalEdit'
import { useSftpStore } from '@/stores/sftp'
import { errorText } from '@/utils/paths'
import { mayOfferSourceDeletion, quickLookStep, resolveTarget, type PaneName } from './browserRules'
import { dialogTarget, type DialogStore } from './dialogStore'
import { sharedPart } from './sharedPart'
import type { ShowToast } from './useBrowserToast'

/** What the browser exposes of a pane it shows (either kind). */
export interface PaneHandle {
  closeAllDropdowns?: () => void
  filterInputRef?: unknown
  scrollToIndex?: (index: number) => void
  startEditPath?: () => void
}

export interface PaneControllerDeps {
  sessionId: () => string | null
  openTerminal: (folder: string, sessionId: string) => void
  view: PaneViewState
  comparison: DirectoryComparison
  actions: FileDialogActions
  dialogs: DialogStore
  showToast: ShowToast
  hideNonErrorToast: () => void
  reconnect: () => unknown
}

export function createPaneController(deps: PaneControllerDeps) {
  const { view, comparison, actions, dialogs: dialogStore, showToast } = deps
  const { dialogs, editor, quickLook, openDialog } = dialogStore
  const { panes, activePane, leftIsRemote, leftRemotePath, visibleRows, selectedFiles } = view
  const store = useSftpStore()
  const externalEdits = useExternalEditStore()

  const leftId = computed<PaneId>(() => view.leftPaneId.value)
  const leftSessionId = computed(() => (leftIsRemote.value ? view.leftSource.value : null))
  const paneIdOf = (pane: PaneName): PaneId => (pane === 'local' ? leftId.value : 'remote')
  const toggleComparison = () => comparison.toggleComparison()
  function endComparison() {
    comparison.isComparing.value = false
    comparison.hideIdenticalFiles.value = false
  }

  // ---- context menu and the panes' own menus -----------------------------------------------------
  const contextMenu = reactive({
    show: false,
    x: 0,
    y: 0,
    pane: 'local' as PaneName,
    targetItem: null as FileEntry | null,
  })
  const drawerRef = ref<{ closeContextMenu: () => void; drawerHeight?: number } | null>(null)
  const leftPaneRef = ref<PaneHandle | null>(null)
  const rightPaneRef = ref<PaneHandle | null>(null)
  const paneRef = (pane: PaneName) => (pane === 'local' ? leftPaneRef.value : rightPaneRef.value)

  function closeMenus() {
    contextMenu.show = false
    leftPaneRef.value?.closeAllDropdowns?.()
    rightPaneRef.value?.closeAllDropdowns?.()
    drawerRef.value?.closeContextMenu()
  }
  function openContextMenu(pane: PaneName, e: MouseEvent, entry?: FileEntry) {
    const id = paneIdOf(pane)
    const index = entry ? visibleRows[id].value.findIndex((r) => r.path === entry.path) : undefined
    view.contextSelect(id, entry ?? null, index)
    const at = menuPosition(e.clientX, e.clientY, window.innerWidth, window.innerHeight)
    Object.assign(contextMenu, { show: true, x: at.x, y: at.y, pane, targetItem: entry ?? null })
  }

  // ---- targets and folders ------------------------------------------------------------------------
  function target(pane: PaneName, fromMenu = false, sessionId?: string | null) {
    return resolveTarget({
      pane,
      fromMenu,
      menuOpen: contextMenu.show,
      menuPane: contextMenu.pane,
      sessionId,
      leftSessionId: leftSessionId.value,
      currentSessionId: deps.sessionId(),
      localFolder: store.listing.localPath,
      leftFolder: leftRemotePath.value,
      rightFolder: store.listing.remotePath,
    })
  }
  const listingOf = (pane: PaneName): readonly FileEntry[] =>
    pane === 'local'
      ? leftIsRemote.value
        ? view.leftRemoteFiles.value
        : store.listing.localFiles
      : store.listing.remoteFiles

  // ---- refresh ------------------------------------------------------------------------------------
  async function refreshLocal() {
    store.listing.invalidateLocalCache(store.listing.localPath)
    await store.listing.fetchLocalDir(store.listing.localPath, { force: true })
  }
  async function refreshLeft() {
    if (leftIsRemote.value) return view.fetchLeftRemoteDir()
    await refreshLocal()
  }
  async function refreshRight() {
    const id = deps.sessionId()
    if (!id) return refreshLocal()
    // A failed listing never shows its error before a ping: a dead session reconnects instead.
    if (!(await store.listing.checkSessionHealth(id))) return deps.reconnect()
    store.listing.invalidateRemoteCache(id, store.listing.remotePath)
    await store.listing.fetchRemoteDir(id, store.listing.remotePath, { force: true })
  }
  async function refresh(which: PaneName | 'both' = activePane.value) {
    if (which === 'local') await refreshLeft()
    else if (which === 'remote') await refreshRight()
    else await Promise.allSettled([refreshLeft(), deps.sessionId() ? refreshRight() : Promise.resolve()])
  }
  /** Lists again whichever pane shows that side or session. */
  async function refreshSide(side: PaneName, sessionId: string | null) {
    if (side === 'local') {
      store.listing.invalidateLocalCache(store.listing.localPath)
      return store.listing.fetchLocalDir(store.listing.localPath, { force: true })
    }
    const work: Promise<unknown>[] = []
    if (sessionId && sessionId === leftSessionId.value) work.push(view.fetchLeftRemoteDir())
    if (sessionId && sessionId === deps.sessionId()) {
      store.listing.invalidateRemoteCache(sessionId, store.listing.remotePath)
      work.push(store.listing.fetchRemoteDir(sessionId, store.listing.remotePath, { force: true }))
    }
    await Promise.allSettled(work)
  }

  // ---- batch transfers ----------------------------------------------------------------------------
  const showDrawer = ref(true)
  const drawerTab = ref<'active' | 'failed' | 'completed'>('active')
  function prepareBatch() {
    closeMenus()
    deps.hideNonErrorToast()
    showDrawer.value = true
    drawerTab.value = 'active'
  }
  const entriesOf = (list: readonly FileEntry[]) => list.map((e) => ({ ...e }))
  /** Runs a batch of the selection (or the given files) unless there is no session or nothing to move. */
  async function runBatch(
    files: readonly FileEntry[],
    what: string,
    start: (sessionId: string, entries: FileEntry[]) => Promise<BatchReport>,
  ) {
    const id = deps.sessionId()
    const entries = entriesOf(files)
    if (!id || !entries.length) return null
    prepareBatch()
    try {
      return await start(id, entries)
    } catch (error) {
      console.error(`Batch ${what}/transfer failed:`, error)
      return null
    }
  }
  const batchUpload = (files?: readonly FileEntry[], folder?: string): Promise<BatchReport | null> =>
    runBatch(files ?? selectedFiles[leftId.value].value, 'upload', (id, entries) =>
      leftSessionId.value
        ? store.pipeline.startBatchRemoteToRemoteTransfer(
            leftSessionId.value,
            id,
            entries,
            folder || store.listing.remotePath,
          )
        : store.pipeline.startBatchUpload(id, entries, folder),
    )
  const batchDownload = (files?: readonly FileEntry[], folder?: string): Promise<BatchReport | null> =>
    runBatch(files ?? selectedFiles.remote.value, 'download', async (id, entries) => {
      if (!leftSessionId.value) return store.pipeline.startBatchDownload(id, entries, folder)
      const report = await store.pipeline.startBatchRemoteToRemoteTransfer(
        id,
        leftSessionId.value,
        entries,
        folder || leftRemotePath.value,
      )
      await view.fetchLeftRemoteDir()
      return report
    })
  /** The left session's selection into the right pane's folder. */
  async function leftSessionDownload() {
    const from = leftSessionId.value
    if (!from) return
    await runBatch(selectedFiles.leftRemote.value, 'upload', (to, entries) =>
      store.pipeline.startBatchRemoteToRemoteTransfer(from, to, entries, store.listing.remotePath),
    )
  }
  async function transferCopy(files?: FileEntry[]): Promise<BatchReport | null> {
    if (!deps.sessionId()) return null
    const left = activePane.value === 'local'
    const chosen = files ?? [...selectedFiles[left ? leftId.value : 'remote'].value]
    if (!chosen.length) return null
    return left ? batchUpload(chosen) : batchDownload(chosen)
  }
  // F6: the copy, then the delete confirmation only when every moved item arrived whole.
  async function transferMove() {
    if (!deps.sessionId()) return
    const pane: PaneName = activePane.value
    const files = [...selectedFiles[paneIdOf(pane)].value]
    if (!files.length) return
    const failedBefore = store.queue.failedTransfers.length
    const notedAt = Date.now()
    let cancelSeen = store.queue.isCancellingAll
    const stopWatch = watch(
      () => store.queue.isCancellingAll,
      (on) => on && (cancelSeen = true),
      { flush: 'sync' },
    )
    const removed = new Set<string>()
    const stopRemovals = store.queue.onRowsRemoved((ids) => ids.forEach((id) => removed.add(id)))
    try {
      const report = await transferCopy(files)
      const offer = mayOfferSourceDeletion({
        cancelSeen,
        cancellingNow: store.queue.isCancellingAll,
        lastCancelAt: store.queue.lastCancelAt,
        notedAt,
        failedBefore,
        failedAfter: store.queue.failedTransfers.length,
        files,
        reports: report ? [report] : [],
        removed,
      })
      if (offer) openDeleteConfirm(pane, files, pane === 'local' ? leftSessionId.value : deps.sessionId())
    } finally {
      stopWatch()
      stopRemovals()
    }
  }

  // ---- dialogs of the selection -------------------------------------------------------------------
  function openDeleteConfirm(pane: PaneName, files: FileEntry[], sessionId: string | null) {
    closeMenus()
    if (!files.length) return
    const remote = pane === 'remote' || (pane === 'local' && leftIsRemote.value)
    actions.requestDelete({ pane: remote ? 'remote' : 'local', files, sessionId: remote ? sessionId : null })
  }
  /** The delete confirmation for a pane's selection, of its own session. */
  const deleteSelected = (pane: PaneName, files: FileEntry[]) =>
    openDeleteConfirm(pane, files, pane === 'local' ? leftSessionId.value : deps.sessionId())
  const openWithListing = (name: 'newFile' | 'newFolder', pane: PaneName, fromMenu: boolean) =>
    openDialog(name, pane, fromMenu, { items: [...listingOf(pane)] })

  // F2: the active pane's clicked row when selected, else its first selection; else the other pane's.
  function renameSelected() {
    const pick = (pane: PaneName) => {
      const id = paneIdOf(pane)
      const sel = panes[id].selection.value
      const rows = visibleRows[id].value
      const clicked = sel.lastClicked !== null ? rows[sel.lastClicked] : undefined
      if (clicked && sel.paths.has(clicked.path) && clicked.name !== '..') return clicked
      return selectedFiles[id].value.find((e) => e.name !== '..')
    }
    let pane: PaneName = activePane.value
    let entry = pick(pane)
    if (!entry) {
      const other: PaneName = pane === 'local' ? 'remote' : 'local'
      if (other === 'remote' && !deps.sessionId()) return
      entry = pick(other)
      if (!entry) return
      pane = other
      activePane.value = other
    }
    openDialog('rename', pane, false, { item: entry, items: [...listingOf(pane)] })
  }
  function searchStart(given?: string): string {
    if (given) return given
    const t = target(activePane.value, false)
    return (t?.kind === 'remote' && t.left ? leftRemotePath.value : store.listing.remotePath) || '/'
  }

  // ---- opening files ------------------------------------------------------------------------------
  function openEditorFor(pane: PaneName, entry: FileEntry, sessionId?: string | null, fromMenu = false) {
    const t =
      sessionId !== undefined
        ? sessionId
          ? { kind: 'remote' as const, sessionId }
          : { kind: 'local' as const }
        : target(pane, fromMenu)
    closeMenus()
    if (!t) return
    dialogStore.openEditor(pane, t.kind === 'remote' ? t.sessionId : null, entry.path, entry.name)
  }
  function openQuickLook(file?: FileEntry, pane: PaneName = activePane.value, fromMenu = false) {
    const t = target(pane, fromMenu)
    const id = paneIdOf(pane)
    const rows = visibleRows[id].value
    const sel = panes[id].selection.value
    const firstSelected = selectedFiles[id].value[0]
    const clicked = sel.lastClicked !== null ? rows[sel.lastClicked] : undefined
    const chosen =
      file ??
      (firstSelected && !firstSelected.is_dir ? firstSelected : undefined) ??
      (clicked && !clicked.is_dir ? clicked : undefined) ??
      rows.find((r) => !r.is_dir)
    if (!chosen) return
    Object.assign(quickLook, {
      show: true,
      file: chosen,
      pane,
      sessionId: t?.kind === 'remote' ? t.sessionId : null,
      fromLeftSession: t?.kind === 'remote' && t.left,
    })
  }
  const quickLookRows = () =>
    visibleRows[quickLook.fromLeftSession || quickLook.pane === 'local' ? leftId.value : 'remote'].value
  const quickLookIndex = computed(() =>
    quickLook.file ? quickLookRows().findIndex((r) => r.path === quickLook.file!.path) : -1,
  )
  function stepQuickLook(step: 1 | -1) {
    const rows = quickLookRows()
    const at = quickLookStep(rows, Math.max(0, quickLookIndex.value), step)
    if (at === null) return
    const id = quickLook.pane === 'local' ? leftId.value : 'remote'
    panes[id].selection.value = { paths: new Set([rows[at].path]), lastClicked: at, anchor: at, parentSelected: false }
    if (id === 'local') store.listing.selectedLocalPath = rows[at].path
    else if (id === 'remote') store.listing.selectedRemotePath = rows[at].path
    quickLook.file = rows[at]
    scrollToRow(quickLook.pane, at)
  }
  // After a save the folder that holds the file is listed again.
  async function afterEditorSave() {
    if (!editor.sessionId) return refreshSide('local', null)
    await refreshSide('remote', editor.sessionId)
  }
  function searchNavigate(path: string) {
    const session = dialogs.search.target.sessionId
    dialogs.search.show = false
    if (session && session === leftSessionId.value) void view.fetchLeftRemoteDir(path)
    else if (session) void store.listing.fetchRemoteDir(session, path)
  }
  function searchOpenEditor(path: string, name: string) {
    const session = dialogs.search.target.sessionId ?? null
    dialogs.search.show = false
    dialogStore.openEditor('remote', session, path, name)
  }
  async function openInDefaultApp(path: string) {
    closeMenus()
    try {
      await sftpOpenInDefaultApp({ path })
    } catch (error) {
      console.error('Failed to open file in default app:', error)
    }
  }
  async function openInExternalEditor(entry: FileEntry) {
    const t = target(contextMenu.pane, true)
    closeMenus()
    if (!t || t.kind !== 'remote') return
    showToast(`Opening ${entry.name} in external editor...`, false, true, 2500)
    try {
      await externalEdits.startEdit(t.sessionId, entry.path, externalEdits.preferredEditor())
      showToast(`Watching ${entry.name} for external edits (auto-upload on save)`, false, false, 3500)
    } catch (error) {
      console.error('Failed to start external edit:', error)
      showToast(`Failed to open in external editor: ${errorText(error)}`, true, false, 6000)
    }
  }
  function openInTerminal(folder?: string, pane: PaneName = contextMenu.pane) {
    const t = target(pane, true)
    closeMenus()
    if (!t || t.kind !== 'remote') return
    deps.openTerminal(folder || t.folder, t.sessionId)
  }
  async function copyPath(path: string) {
    closeMenus()
    try {
      await navigator.clipboard.writeText(path)
    } catch (error) {
      console.error('Failed to copy path:', error)
    }
  }

  // ---- clipboard and other file flows (the dialogs' actions, by the target rule) ------------------
  function withTarget(pane: PaneName, fromMenu: boolean, run: (t: DialogTarget) => unknown) {
    const t = target(pane, fromMenu)
    closeMenus()
    if (t) void run(dialogTarget(t))
  }
  const copyFiles = (pane: PaneName, files: readonly FileEntry[], fromMenu = false) =>
    withTarget(pane, fromMenu, (t) => actions.copy(t, files))
  const cutFiles = (pane: PaneName, files: readonly FileEntry[], fromMenu = false) =>
    withTarget(pane, fromMenu, (t) => actions.cut(t, files))
  const paste = (pane: PaneName, folder?: string, fromMenu = false) =>
    withTarget(pane, fromMenu, (t) => actions.paste(folder ? { ...t, folder } : t))
  const duplicate = (pane: PaneName, entry: FileEntry, fromMenu = false) =>
    withTarget(pane, fromMenu, (t) => actions.duplicate(t, entry))
  const calculateDirSize = (pane: PaneName, path: string) =>
    withTarget(pane, true, (t) => actions.folderSize(t, { name: path.split('/').pop() || path, path, is_dir: true }))
  const extractHere = (pane: PaneName, entry: FileEntry) => withTarget(pane, true, (t) => actions.extract(t, entry))

  // ---- rows and the filter ------------------------------------------------------------------------
  function scrollToRow(pane: PaneName, index: number) {
    paneRef(pane)?.scrollToIndex?.(index)
    void nextTick(() => {
      const prefix = pane === 'local' ? 'local-row-' : 'remote-row-'
      document.getElementById(prefix + (index < 0 ? 'parent' : index))?.scrollIntoView?.({ block: 'nearest' })
    })
  }
  const filterInput = (pane: PaneName) => () =>
    (paneRef(pane)?.filterInputRef as HTMLInputElement | null | undefined) ?? null

  return {
    sessionId: deps.sessionId,
    view,
    comparison,
    actions,
    showToast,
    leftId,
    leftSessionId,
    paneIdOf,
    toggleComparison,
    endComparison,
    contextMenu,
    drawerRef,
    leftPaneRef,
    rightPaneRef,
    paneRef,
    closeMenus,
    openContextMenu,
    target,
    listingOf,
    refresh,
    refreshSide,
    showDrawer,
    drawerTab,
    batchUpload,
    batchDownload,
    leftSessionDownload,
    transferCopy,
    transferMove,
    openDeleteConfirm,
    deleteSelected,
    openWithListing,
    renameSelected,
    searchStart,
    openEditorFor,
    openQuickLook,
    quickLookRows,
    quickLookIndex,
    stepQuickLook,
    afterEditorSave,
    searchNavigate,
    searchOpenEditor,
    openInDefaultApp,
    openInExternalEditor,
    openInTerminal,
    copyPath,
    copyFiles,
    cutFiles,
    paste,
    duplicate,
    calculateDirSize,
    extractHere,
    scrollToRow,
    filterInput,
  }
}
export type PaneController = ReturnType<typeof createPaneController>

const shared = sharedPart<PaneController>('the pane controller')
export const providePaneController = shared.provide
export const usePaneController = shared.use
