// The events of the two panes and of the context menu, each turned into a call of the pane
// controller, the view state, the drag and drop or the dialog store.
import type { FileEntry } from '@/composables/useBrowserListing'
import type { FileDragDrop } from '@/composables/useFileDragDrop'
import type { ViewEntry } from '@/composables/paneView'
import { useSettingsStore } from '@/stores/settings'
import { useSftpStore } from '@/stores/sftp'
import type { PaneName } from './browserRules'
import type { DialogStore } from './dialogStore'
import type { PaneController } from './paneController'

export interface ListenerDeps {
  ctl: PaneController
  dialogs: DialogStore
  drag: FileDragDrop
  focusFirstItem: (pane: PaneName) => void
  reconnect: () => unknown
}

export function paneListeners(pane: PaneName, { ctl, dialogs, drag, focusFirstItem, reconnect }: ListenerDeps) {
  const store = useSftpStore()
  const settings = useSettingsStore()
  const { view } = ctl
  const { panes, leftIsRemote } = view
  const { openDialog } = dialogs
  const id = () => ctl.paneIdOf(pane)
  const isLeftSession = () => pane === 'local' && leftIsRemote.value
  const paneSession = () => (pane === 'local' ? ctl.leftSessionId.value : ctl.sessionId()) ?? undefined
  return {
    'select-pane': () => (view.activePane.value = pane),
    'empty-click': () => {
      ctl.closeMenus()
      view.emptyClick(id())
    },
    'update:showHiddenFiles': (on: boolean) => (view.showHiddenFiles.value = on),
    'update:searchQuery': (text: string) => (panes[id()].searchQuery.value = text),
    'update:showFilter': (on: boolean) => (panes[id()].showFilter.value = on),
    sort: (column: Parameters<typeof view.sort>[1]) => view.sort(id(), column),
    'toggle-comparison': ctl.toggleComparison,
    'toggle-filter': () => void view.toggleFilter(id(), ctl.filterInput(pane)),
    'filter-esc': () => view.filterEscape(id(), ctl.filterInput(pane)()),
    'focus-first-item': () => focusFirstItem(pane),
    'navigate-up': () => void view.navigateUp(id()),
    'navigate-back': () => void view.navigateBack(id()),
    'navigate-forward': () => void view.navigateForward(id()),
    'navigate-to': (path: string) => void view.navigateTo(id(), path),
    'copy-path': (path: string) => void ctl.copyPath(path),
    refresh: () => void ctl.refresh(pane),
    reconnect: () => void reconnect(),
    'new-file': () => ctl.openWithListing('newFile', pane, false),
    'new-folder': () => ctl.openWithListing('newFolder', pane, false),
    'row-click': (e: MouseEvent, entry: ViewEntry, index: number) => {
      ctl.closeMenus()
      view.rowClick(id(), e, entry, index)
    },
    'row-dblclick': (entry: ViewEntry) => void view.activateRow(id(), entry),
    'parent-click': () => {
      ctl.closeMenus()
      view.parentClick(id())
    },
    'close-context-menu': ctl.closeMenus,
    contextmenu: (e: MouseEvent, entry?: ViewEntry) => ctl.openContextMenu(pane, e, entry),
    dragstart: (e: DragEvent, entry: ViewEntry) =>
      pane === 'local' && !leftIsRemote.value
        ? drag.handleLocalDragStart(e, entry)
        : drag.handleRemoteDragStart(e, entry, paneSession(), pane === 'local' ? 'left' : 'right'),
    dragend: () => drag.handleRemoteDragEnd(),
    dragenter: (e: DragEvent) => drag.handleRemoteDragEnter(e),
    dragover: (e: DragEvent) => drag.handleRemoteDragOver(e),
    dragleave: () => {},
    // A drop on a file row goes on up to the split area, which handles every drop on a pane.
    drop: () => {},
    'folder-dragover': (e: DragEvent, entry: ViewEntry) => drag.handleFolderDragOver(e, pane, entry),
    'folder-dragleave': (_e: DragEvent, entry: ViewEntry) => drag.handleFolderDragLeave(pane, entry),
    'folder-drop': (e: DragEvent, entry: ViewEntry) => void drag.handleFolderDrop(e, pane, entry, paneSession()),
    'parent-folder-dragover': (e: DragEvent) => drag.handleParentFolderDragOver(e, pane, view.parentPath[id()].value),
    'parent-folder-dragleave': () => drag.handleParentFolderDragLeave(pane, view.parentPath[id()].value),
    'parent-folder-drop': (e: DragEvent) =>
      void drag.handleParentFolderDrop(e, pane, paneSession(), view.parentPath[id()].value),
    'toggle-bookmark': (path?: string) => view.toggleBookmark(id(), path),
    'switch-source': (source: string) =>
      pane === 'local' ? void view.switchLeftSource(source) : view.switchRightSource(source),
    'open-dir-watcher': () => openDialog('dirWatcher', 'local', false, { folder: store.listing.localPath }),
    'open-settings': () => settings.openSettings('transfers'),
    'open-search': () => openDialog('search', pane, false, { folder: ctl.searchStart() }),
    permissions: (entry: ViewEntry) => openDialog('permissions', pane, false, { item: entry }),
    'batch-upload': () => void ctl.batchUpload(),
    'batch-download': () => void (isLeftSession() ? ctl.leftSessionDownload() : ctl.batchDownload()),
    'batch-delete': () => ctl.deleteSelected(pane, [...view.selectedFiles[id()].value]),
  }
}

export function menuListeners({ ctl, dialogs }: Pick<ListenerDeps, 'ctl' | 'dialogs'>) {
  const { view, contextMenu } = ctl
  const { openDialog } = dialogs
  return {
    close: ctl.closeMenus,
    batchUpload: (files: FileEntry[]) => void ctl.batchUpload(files),
    batchDownload: (files: FileEntry[]) =>
      void (contextMenu.pane === 'local' && view.leftIsRemote.value
        ? ctl.leftSessionDownload()
        : ctl.batchDownload(files)),
    quickLook: (pane: PaneName, entry: FileEntry) => ctl.openQuickLook(entry, pane, true),
    followSymlink: (pane: PaneName, entry: FileEntry) => void view.activateRow(ctl.paneIdOf(pane), entry),
    edit: (pane: PaneName, entry: FileEntry) => ctl.openEditorFor(pane, entry, undefined, true),
    openInExternalEditor: (entry: FileEntry) => void ctl.openInExternalEditor(entry),
    pairFolder: (folder: string) => openDialog('dirWatcher', 'local', false, { folder }),
    searchRemote: (folder: string) => openDialog('search', contextMenu.pane, true, { folder: ctl.searchStart(folder) }),
    openInDefaultApp: (path: string) => void ctl.openInDefaultApp(path),
    permissions: (entry: FileEntry) => openDialog('permissions', contextMenu.pane, true, { item: entry }),
    openInTerminal: (folder: string) => ctl.openInTerminal(folder),
    extractHere: (pane: PaneName, entry: FileEntry) => ctl.extractHere(pane, entry),
    extractToFolder: (pane: PaneName, entry: FileEntry) => openDialog('extract', pane, true, { item: entry }),
    compress: (pane: PaneName) =>
      openDialog('compress', pane, true, { items: [...view.selectedFiles[ctl.paneIdOf(pane)].value] }),
    newFile: (pane: PaneName) => ctl.openWithListing('newFile', pane, true),
    newFolder: (pane: PaneName) => ctl.openWithListing('newFolder', pane, true),
    newSymlink: (pane: PaneName, entry?: FileEntry) => openDialog('symlink', pane, true, { item: entry ?? null }),
    rename: (pane: PaneName, entry: FileEntry) =>
      openDialog('rename', pane, true, { item: entry, items: [...ctl.listingOf(pane)] }),
    copyPath: (path: string) => void ctl.copyPath(path),
    toggleBookmark: (pane: PaneName, path: string) => {
      view.toggleBookmark(ctl.paneIdOf(pane), path)
      ctl.closeMenus()
    },
    toggleComparison: ctl.toggleComparison,
    selectAll: (pane: PaneName) => view.selectAll(ctl.paneIdOf(pane)),
    batchDeleteLocal: (files: FileEntry[]) => ctl.deleteSelected('local', files),
    batchDeleteRemote: (files: FileEntry[]) => ctl.deleteSelected('remote', files),
    refresh: (pane: PaneName) => void ctl.refresh(pane),
    copy: (pane: PaneName, files: FileEntry[]) => ctl.copyFiles(pane, files, true),
    cut: (pane: PaneName, files: FileEntry[]) => ctl.cutFiles(pane, files, true),
    paste: (pane: PaneName, folder?: string) => ctl.paste(pane, folder, true),
    duplicate: (pane: PaneName, entry: FileEntry) => ctl.duplicate(pane, entry, true),
    calculateDirSize: (pane: PaneName, path: string) => ctl.calculateDirSize(pane, path),
    calculateChecksum: (pane: PaneName, entry: FileEntry) => openDialog('checksum', pane, true, { item: entry }),
  }
}
