// Drag and drop between the panes and onto folders, on the controller's transfers and the store.
import { useFileDragDrop } from '@/composables/useFileDragDrop'
import { useSftpStore } from '@/stores/sftp'
import type { PaneController } from './paneController'
import type { ShowToast } from './useBrowserToast'

export function useBrowserDrag(ctl: PaneController, showToast: ShowToast) {
  const store = useSftpStore()
  const { view, leftId } = ctl
  const { panes, visibleRows, selectedFiles } = view
  const drag = useFileDragDrop({
    currentSessionId: ctl.sessionId,
    leftSessionId: () => ctl.leftSessionId.value,
    localPath: () => store.listing.localPath,
    leftRemotePath: () => view.leftRemotePath.value,
    remotePath: () => store.listing.remotePath,
    sessionRemotePath: (id) => store.listing.sessionRemotePaths.get(id),
    dragSelection: (pane, entry) => {
      const id = pane === 'left' ? leftId.value : 'remote'
      const sel = panes[id].selection.value
      if (sel.paths.has(entry.path)) return [...selectedFiles[id].value]
      const index = visibleRows[id].value.findIndex((r) => r.path === entry.path)
      panes[id].selection.value = {
        paths: new Set([entry.path]),
        lastClicked: index,
        anchor: id === 'leftRemote' ? null : index,
        parentSelected: false,
      }
      return [entry]
    },
    batchUpload: (files, folder) => ctl.batchUpload(files, folder),
    batchDownload: (files, folder) => ctl.batchDownload(files, folder),
    startBatchUpload: (id, files, folder) => store.pipeline.startBatchUpload(id, files, folder),
    startBatchRemoteToRemoteTransfer: (from, to, files, folder) =>
      store.pipeline.startBatchRemoteToRemoteTransfer(from, to, files, folder),
    copyRemotePaths: (id, paths, folder) => store.pipeline.copyRemotePaths(id, paths, folder),
    invalidateRemoteCache: (id, path) => store.listing.invalidateRemoteCache(id, path),
    invalidateLocalCache: (path) => store.listing.invalidateLocalCache(path),
    fetchRemoteDir: (id, path, options) => store.listing.fetchRemoteDir(id, path, options),
    fetchLocalDir: (path, options) => store.listing.fetchLocalDir(path, options),
    refreshLeftRemote: () => view.fetchLeftRemoteDir(),
    showError: (message) => showToast(message, true, false, 6000),
  })

  // Drops anywhere on a pane (rows that are no folder, empty space) reach here; folder rows and the
  // parent row handle their own and stop them.
  function onSplitDrop(e: DragEvent) {
    const pane = (e.target as Element | null)?.closest?.('.file-pane')
    if (!pane) return
    if (pane.classList.contains('file-pane--right')) return void drag.handleRemoteDrop(e, ctl.sessionId() ?? undefined)
    if (view.leftIsRemote.value) return void drag.handleRemoteDrop(e, ctl.leftSessionId.value ?? undefined, 'local')
    void drag.handleLocalDrop(e)
  }
  return { drag, onSplitDrop }
}
