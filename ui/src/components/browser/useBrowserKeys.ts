// The browser's keys: the keyboard navigation reads the panes' state and calls the controller and
// the dialog store.
import { computed } from 'vue'
import type { FileDialogActions } from '@/composables/useFileDialogActions'
import { useKeyboardNavigation } from '@/composables/useKeyboardNavigation'
import type { PaneId } from '@/composables/usePaneViewState'
import { useSettingsStore } from '@/stores/settings'
import { useSftpStore } from '@/stores/sftp'
import type { DialogStore } from './dialogStore'
import type { PaneController } from './paneController'

export interface BrowserKeysDeps {
  active: () => boolean
  ctl: PaneController
  dialogs: DialogStore
  actions: FileDialogActions
}

export function useBrowserKeys({ active, ctl, dialogs, actions }: BrowserKeysDeps) {
  const store = useSftpStore()
  const settings = useSettingsStore()
  const { view, leftId, paneIdOf, paneRef } = ctl
  const { panes, visibleRows, selectedFiles } = view
  const { quickLook, editor, openDialog } = dialogs
  const selectionField = <K extends 'paths' | 'anchor' | 'lastClicked' | 'parentSelected'>(id: () => PaneId, key: K) =>
    computed({
      get: () => panes[id()].selection.value[key],
      set: (v) => (panes[id()].selection.value = { ...panes[id()].selection.value, [key]: v }),
    })
  return useKeyboardNavigation({
    active,
    sessionId: ctl.sessionId,
    activePane: view.activePane,
    keymaps: () => settings.keymaps,
    selectedLocalFiles: () => selectedFiles[leftId.value].value,
    selectedRemoteFiles: () => selectedFiles.remote.value,
    selectedLocalPaths: selectionField(() => leftId.value, 'paths') as never,
    selectedRemotePaths: selectionField(() => 'remote', 'paths') as never,
    localSelectionAnchor: selectionField(() => leftId.value, 'anchor'),
    remoteSelectionAnchor: selectionField(() => 'remote', 'anchor'),
    lastLocalClickedIndex: selectionField(() => leftId.value, 'lastClicked'),
    lastRemoteClickedIndex: selectionField(() => 'remote', 'lastClicked'),
    isLocalParentSelected: selectionField(() => leftId.value, 'parentSelected'),
    isRemoteParentSelected: selectionField(() => 'remote', 'parentSelected'),
    localParentPath: () => view.parentPath[leftId.value].value ?? null,
    remoteParentPath: () => view.parentPath.remote.value ?? null,
    filteredLocalFiles: () => visibleRows[leftId.value].value,
    filteredRemoteFiles: () => visibleRows.remote.value,
    canNavigateLocalUp: () => view.canNavigateUp(leftId.value),
    canNavigateRemoteUp: () => view.canNavigateUp('remote'),
    showQuickLook: computed({ get: () => quickLook.show, set: (v) => (quickLook.show = v) }),
    quickLookFile: computed({ get: () => quickLook.file, set: (v) => (quickLook.file = v) }),
    showEditorModal: () => editor.show,
    showDeleteConfirmModal: () => !!actions.pendingDelete.value,
    showLocalFilter: () => panes[leftId.value].showFilter.value,
    showRemoteFilter: () => panes.remote.showFilter.value,
    localSearchQuery: () => panes[leftId.value].searchQuery.value,
    remoteSearchQuery: () => panes.remote.searchQuery.value,
    isComparing: ctl.comparison.isComparing,
    hideIdenticalFiles: ctl.comparison.hideIdenticalFiles,
    hasClipboard: () => (store.files.clipboard?.files.length ?? 0) > 0,
    setSelectedPath: (pane, path) => {
      if (pane === 'remote') store.listing.selectedRemotePath = path
      else if (!view.leftIsRemote.value) store.listing.selectedLocalPath = path
    },
    onRenameSelected: ctl.renameSelected,
    onDeleteLocal: (files) => ctl.deleteSelected('local', files),
    onDeleteRemote: (files) => ctl.deleteSelected('remote', files),
    onToggleComparison: ctl.toggleComparison,
    onToggleFilter: (pane) => void view.toggleFilter(pane === 'local' ? leftId.value : 'remote', ctl.filterInput(pane)),
    onSelectAll: (pane) => view.selectAll(paneIdOf(pane)),
    onOpenQuickLook: (file) => ctl.openQuickLook(file),
    onCloseDeleteConfirm: () => actions.dropPendingDelete(),
    onCloseContextMenu: ctl.closeMenus,
    onCloseOtherModals: dialogs.closeOtherModals,
    onNavigateLocalUp: () => void view.navigateUp(leftId.value),
    onNavigateRemoteUp: () => void view.navigateUp('remote'),
    onLocalRowDoubleClick: (entry) => void view.activateRow(leftId.value, entry),
    onRemoteRowDoubleClick: (entry) => void view.activateRow('remote', entry),
    onScrollToRow: (pane, index) => ctl.scrollToRow(pane, index),
    onTogglePane: () => {},
    onEditPath: (pane) => paneRef(pane)?.startEditPath?.(),
    onRefresh: (which) => void ctl.refresh(which),
    onTransferCopy: () => void ctl.transferCopy(),
    onTransferMove: () => void ctl.transferMove(),
    onNewFolder: (pane) => ctl.openWithListing('newFolder', pane, false),
    onNavigateBack: (pane) => void view.navigateBack(paneIdOf(pane)),
    onNavigateForward: (pane) => void view.navigateForward(paneIdOf(pane)),
    onCopy: (pane, files) => ctl.copyFiles(pane, files),
    onCut: (pane, files) => ctl.cutFiles(pane, files),
    onPaste: (pane) => ctl.paste(pane),
    onDuplicate: (pane, file) => ctl.duplicate(pane, file),
    onClearFilter: (pane) => (panes[paneIdOf(pane)].searchQuery.value = ''),
    onCloseFilter: (pane) => view.filterEscape(paneIdOf(pane), ctl.filterInput(pane)()),
    onEndComparison: ctl.endComparison,
    onSkipConflict: () => store.conflicts.activeConflictDialog && store.conflicts.resolveConflict('skip'),
    conflictOpen: () => !!store.conflicts.activeConflictDialog,
    onOpenSearch: () => openDialog('search', view.activePane.value, false, { folder: ctl.searchStart() }),
    isAnyModalOpen: dialogs.isAnyModalOpen,
  })
}
