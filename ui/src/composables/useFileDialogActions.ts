// What the browser window does when a file dialog is confirmed, and the actions that need no
// dialog (folder size, duplicate, copy, cut, paste), plus the one deletion that may run in the
// background and be cancelled.
import { ref, shallowRef } from 'vue'
import { sftpCancelTransfer } from '@/bridge/commands'
import { useSftpStore } from '@/stores/sftp'
import { formatSize } from '@/utils/format'
import {
  deletionTitle,
  localExtractTarget,
  makeDeletionId,
  remoteExtractTarget,
  renamedPath,
  symlinkPath,
} from '@/utils/fileDialogs'
import { errorText } from '@/utils/paths'
import type { FileEntry } from './useBrowserListing'
import type { PaneName } from './useFileOperations'
import type { BatchReport } from './transferTypes'

export interface ToastOptions {
  isError?: boolean
  loading?: boolean
  /** Milliseconds; the window's default is 3,500. */
  duration?: number
}

/**
 * Where a dialog acts: the side ("remote" also for the left pane while it shows a session), the
 * session of a remote side and the folder handed over when the dialog opened.
 */
export interface DialogTarget {
  kind: PaneName
  sessionId?: string | null
  folder: string
}

export interface ActiveDeletion {
  id: string
  pane: PaneName
  title: string
  totalCount: number
  completedCount: number
  isCancelling: boolean
  sessionId: string | null
}

/** A deletion waiting for its confirmation; `pane` is the side the entries are on, as for `DialogTarget`. */
export interface PendingDelete {
  pane: PaneName
  files: FileEntry[]
  sessionId: string | null
}

export interface FileDialogActionDeps {
  showToast: (message: string, options?: ToastOptions) => void
  /** Lists a pane again (forced) after a change; defaults to the store's listing of that side. */
  refreshPane?: (pane: PaneName, sessionId: string | null) => Promise<unknown> | void
  clearSelection?: (pane: PaneName) => void
}

const NO_SESSION = 'No active remote session is connected.'

/**
 * The message after a paste: success only when every row arrived; otherwise what did not.
 * `report` is null after a direct copy or move (one command that succeeded).
 */
export function pasteMessage(report: BatchReport | null): { message: string; isError: boolean } {
  if (!report) return { message: 'Pasted items successfully', isError: false }
  let failed = 0
  let skipped = 0
  let cancelled = 0
  for (const { outcome } of report.rows.values()) {
    if (outcome === 'failed') failed++
    else if (outcome === 'skipped' || outcome === 'ignored') skipped++
    else if (outcome === 'cancelled') cancelled++
  }
  if (!failed && !skipped && !cancelled && !report.cancelled)
    return { message: 'Pasted items successfully', isError: false }
  if (!failed && !skipped && !cancelled) return { message: 'Paste cancelled', isError: false }
  const parts = [
    [failed, 'failed'],
    [skipped, 'skipped'],
    [cancelled, 'cancelled'],
  ]
    .filter(([n]) => n)
    .map(([n, what]) => `${n} ${what}`)
  return { message: `Paste incomplete: ${parts.join(', ')}`, isError: failed > 0 }
}

export function useFileDialogActions(deps: FileDialogActionDeps) {
  const store = useSftpStore()
  const isCompressing = ref(false)
  const isExtracting = ref(false)
  const activeDeletion = ref<ActiveDeletion | null>(null)
  const pendingDelete = shallowRef<PendingDelete | null>(null)
  const { showToast } = deps
  const toast = (message: string, isError = false) => store.triggerTransferToast(message, isError)

  async function refreshPane(pane: PaneName, sessionId: string | null) {
    if (deps.refreshPane) return deps.refreshPane(pane, sessionId)
    if (pane === 'local') return store.listing.fetchLocalDir(store.listing.localPath, { force: true })
    if (sessionId)
      return store.listing.fetchRemoteDir(
        sessionId,
        store.listing.sessionRemotePaths.get(sessionId) || store.listing.remotePath,
        {
          force: true,
        },
      )
  }

  // A remote change is listed again in whichever pane shows that session.
  const afterRemoteChange = async (t: DialogTarget) => {
    if (t.kind === 'remote' && deps.refreshPane) await deps.refreshPane('remote', t.sessionId ?? null)
  }

  function sessionOf(t: DialogTarget): string {
    const id = t.sessionId || store.listing.currentSessionId
    if (!id) throw NO_SESSION
    return id
  }

  /** Answers the failure text to show in the dialog (which then stays open), or null to close it. */
  async function rename(t: DialogTarget, entry: FileEntry | null, newName: string): Promise<string | null> {
    const name = newName.trim()
    if (!entry || !name || name === entry.name) return null
    const newPath = renamedPath(entry.path, name)
    try {
      if (t.kind === 'local') await store.files.renameLocalItem(entry.path, newPath)
      else await store.files.renameRemoteItem(sessionOf(t), entry.path, newPath, t.folder)
      await afterRemoteChange(t)
      return null
    } catch (error) {
      console.error('Failed to rename item:', error)
      return errorText(error)
    }
  }

  async function newFolder(t: DialogTarget, name: string): Promise<string | null> {
    const trimmed = name.trim()
    if (!trimmed) return null
    try {
      if (t.kind === 'local') await store.files.createLocalFolder(trimmed)
      else await store.files.createRemoteFolder(sessionOf(t), trimmed, t.folder)
      await afterRemoteChange(t)
      return null
    } catch (error) {
      console.error('Failed to create folder:', error)
      return errorText(error)
    }
  }

  async function newFile(t: DialogTarget, name: string, overwrite: boolean): Promise<string | null> {
    const trimmed = name.trim()
    if (!trimmed) return null
    try {
      if (t.kind === 'local') await store.files.createLocalFile(trimmed, overwrite)
      else await store.files.createRemoteFile(sessionOf(t), trimmed, overwrite, t.folder)
      await afterRemoteChange(t)
      return null
    } catch (error) {
      console.error('Failed to create file:', error)
      return errorText(error)
    }
  }

  async function compress(t: DialogTarget, names: readonly string[], archiveName: string) {
    isCompressing.value = true
    showToast(`Creating ${archiveName}...`, { loading: true })
    try {
      if (t.kind === 'local') await store.files.compressLocalArchive(t.folder, [...names], archiveName)
      else await store.files.compressRemoteArchive(sessionOf(t), t.folder, [...names], archiveName)
      await afterRemoteChange(t)
      showToast(`Created ${archiveName} successfully!`, { duration: 3500 })
    } catch (error) {
      showToast(`Compression failed: ${errorText(error)}`, { isError: true, duration: 6000 })
    } finally {
      isCompressing.value = false
    }
  }

  /** Into a subfolder when one is named, else where the backend puts it by default. */
  async function extract(t: DialogTarget, archive: FileEntry, subfolder?: string) {
    const into = subfolder ? ` to ${subfolder}/` : ''
    isExtracting.value = true
    showToast(`Extracting ${archive.name}${into}...`, { loading: true })
    try {
      if (t.kind === 'local') {
        await store.files.extractLocalArchive(
          archive.path,
          subfolder ? localExtractTarget(t.folder, subfolder) : undefined,
        )
      } else {
        await store.files.extractRemoteArchive(
          sessionOf(t),
          archive.path,
          subfolder ? remoteExtractTarget(t.folder, subfolder) : undefined,
        )
      }
      await afterRemoteChange(t)
      showToast(`Extracted ${archive.name}${into} successfully!`, { duration: 3500 })
    } catch (error) {
      showToast(`Extraction failed: ${errorText(error)}`, { isError: true, duration: 6000 })
    } finally {
      isExtracting.value = false
    }
  }

  async function symlink(t: DialogTarget, target: string, linkName: string) {
    try {
      await store.files.createSymlink(t.kind, target, symlinkPath(t.folder, linkName), t.sessionId ?? undefined)
      await afterRemoteChange(t)
      toast(`Created symlink: ${linkName}`)
    } catch (error) {
      showToast(`Failed to create symlink: ${errorText(error)}`, { isError: true })
    }
  }

  async function folderSize(t: DialogTarget, entry: FileEntry) {
    toast('Calculating folder size...')
    try {
      const size = await store.files.calculateDirSize(t.kind, entry.path, t.sessionId ?? undefined)
      toast(`Folder size: ${formatSize(size)}`)
    } catch (error) {
      showToast(`Failed to calculate directory size: ${errorText(error)}`, { isError: true })
    }
  }

  async function duplicate(t: DialogTarget, entry: FileEntry) {
    try {
      await store.files.duplicateItem(t.kind, entry, t.sessionId ?? undefined, t.folder)
      await afterRemoteChange(t)
      toast(`Duplicated ${entry.name}`)
    } catch (error) {
      showToast(`Failed to duplicate: ${errorText(error)}`, { isError: true })
    }
  }

  function toClipboard(mode: 'copy' | 'cut', t: DialogTarget, entries: readonly FileEntry[]) {
    if (mode === 'copy') store.files.copyToClipboard(t.kind, entries, t.sessionId ?? undefined)
    else store.files.cutToClipboard(t.kind, entries, t.sessionId ?? undefined)
    toast(`${mode === 'copy' ? 'Copied' : 'Cut'} ${entries.length} item${entries.length > 1 ? 's' : ''} to clipboard`)
  }
  const copy = (t: DialogTarget, entries: readonly FileEntry[]) => toClipboard('copy', t, entries)
  const cut = (t: DialogTarget, entries: readonly FileEntry[]) => toClipboard('cut', t, entries)

  /** Success is said only when every row arrived; otherwise what failed, was skipped or cancelled. */
  async function paste(t: DialogTarget) {
    if (!store.files.clipboard) return
    try {
      const report = await store.files.pasteFromClipboard(t.kind, t.folder, t.sessionId ?? undefined)
      if (report === undefined) return
      const { message, isError } = pasteMessage(report)
      toast(message, isError)
    } catch (error) {
      showToast(`Paste failed: ${errorText(error)}`, { isError: true })
    }
  }

  // ---- deletion ---------------------------------------------------------------------------

  /** Opens the confirmation, or refuses while a deletion runs (also while it is being cancelled). */
  function requestDelete(pending: PendingDelete): boolean {
    if (activeDeletion.value) {
      showToast('A deletion is already running in the background. Please wait or cancel it first.', {
        isError: true,
        duration: 4000,
      })
      return false
    }
    pendingDelete.value = { ...pending, files: pending.files.map((f) => ({ ...f })) }
    return true
  }

  const dropPendingDelete = () => (pendingDelete.value = null)

  async function confirmDelete(fastRm: boolean) {
    const pending = pendingDelete.value
    pendingDelete.value = null
    if (!pending || !pending.files.length || activeDeletion.value) return
    const { pane, files } = pending
    const sessionId = pending.sessionId || store.listing.currentSessionId || null
    try {
      store.pipeline.ensureTransferReady()
    } catch (error) {
      console.warn('[executeDeleteFiles] ensureTransferReady warning:', error)
    }
    const title = deletionTitle(files.map((f) => f.name))
    const record: ActiveDeletion = {
      id: makeDeletionId(),
      pane,
      title,
      totalCount: files.length,
      completedCount: 0,
      isCancelling: false,
      sessionId,
    }
    activeDeletion.value = record
    const current = () => activeDeletion.value
    let stopped = false
    try {
      for (let i = 0; i < files.length; i++) {
        if (current()?.isCancelling) {
          stopped = true
          break
        }
        if (pane === 'local') await store.files.deleteLocalItem(files[i], true)
        else {
          if (!sessionId) throw NO_SESSION
          await store.files.deleteRemoteItem(sessionId, files[i], record.id, true, fastRm)
        }
        const shown = current()
        if (shown) shown.completedCount = i + 1
      }
      if (stopped || current()?.isCancelling) showToast(`Deletion of ${title} was cancelled`, { duration: 3500 })
      else showToast(`Successfully deleted ${title}`, { duration: 3500 })
    } catch (error) {
      console.error('[executeDeleteFiles] Deletion failed with error:', error)
      const text = errorText(error)
      if (/cancel/i.test(text) || current()?.isCancelling)
        showToast(`Deletion of ${title} was cancelled`, { duration: 3500 })
      else showToast(`Delete failed: ${text}`, { isError: true, duration: 8000 })
    } finally {
      // The record, and with it the banner and the refusal of a second deletion, lasts until the
      // run has ended: a cancelled remote deletion still runs until the backend sees the cancel.
      activeDeletion.value = null
      deps.clearSelection?.(pane)
      try {
        await refreshPane(pane, sessionId)
      } catch {
        // a listing failure shows in the pane
      }
    }
  }

  async function cancelActiveDeletion() {
    const record = activeDeletion.value
    if (!record || record.isCancelling) return
    record.isCancelling = true
    showToast(`Cancelling deletion of ${record.title}...`, { loading: true, duration: 2500 })
    try {
      await sftpCancelTransfer({ transferId: record.id })
    } catch (error) {
      console.error('Failed to cancel deletion:', error)
    }
  }

  return {
    isCompressing,
    isExtracting,
    activeDeletion,
    pendingDelete,
    rename,
    newFolder,
    newFile,
    compress,
    extract,
    symlink,
    folderSize,
    duplicate,
    copy,
    cut,
    paste,
    requestDelete,
    dropPendingDelete,
    confirmDelete,
    cancelActiveDeletion,
  }
}

export type FileDialogActions = ReturnType<typeof useFileDialogActions>
