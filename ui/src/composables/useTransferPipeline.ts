// Moving one file: its id and row, the conflict decision, the progress events of its id, the one
// backend command, and the end of its row; also sending rows again. Folders go to the batch half.
import { toRaw, type Ref } from 'vue'
import { invoke, listen, type UnlistenFn } from '@/bridge'
import { useSettingsStore } from '@/stores/settings'
import { useSshStore } from '@/stores/ssh'
import { errorText, parentFolder, toSlashes, trimTrailingSlashes } from '@/utils/paths'
import type { BrowserListing, FileEntry } from './useBrowserListing'
import type { ConflictDirection, ConflictResolver, FileMeta, TransferBatch } from './useConflictResolver'
import type { TransferQueue, TransferRow } from './useTransferQueue'
import { createIdMaker, makeRow, rowIdPrefix, serverLabel, type TransferSpec } from './transferRows'
import { useFolderTransfers, type BatchReport, type FolderProgress } from './useFolderTransfers'
import type { TransferGate } from './transferGate'

export interface StartOptions {
  skipRefresh?: boolean
  preEnqueuedTransferId?: string
  exactLocalPath?: string
  exactRemotePath?: string
  exactDestPath?: string
  skipConflictCheck?: boolean
  batch?: TransferBatch
  gate?: TransferGate
}

/** How one file ended, for the folder batch and the cut that waits on it. */
export type FileOutcome = 'completed' | 'failed' | 'skipped' | 'cancelled'

interface FileRun {
  spec: TransferSpec
  entry: FileEntry
  options: StartOptions
  /** Where the conflict check looks: the local disk for downloads, else the destination server. */
  direction: ConflictDirection
  destination: string
  label: string
  /** The one backend command that moves the file, and its arguments. */
  command: string
  args: Record<string, unknown>
  after: () => Promise<void> | void
}

export interface PipelineDeps {
  queue: TransferQueue
  resolver: ConflictResolver
  listing: BrowserListing
  activeFolderUpload: Ref<FolderProgress | null>
  activeFolderDownload: Ref<FolderProgress | null>
  triggerTransferToast: (message: string, isError?: boolean) => void
}

/** A local folder and a name: slashes, no trailing "/", then "/" and the name. */
export const localDestination = (folder: string, name: string) => `${trimTrailingSlashes(toSlashes(folder))}/${name}`

/** A remote folder and a name: the root gives "/" + name. */
export function remoteDestination(folder: string, name: string): string {
  const base = trimTrailingSlashes(folder)
  return base === '' ? `/${name}` : `${base}/${name}`
}

const sourceMeta = (entry: FileEntry): FileMeta => ({ size: entry.size ?? 0, modified: entry.modified ?? 0, path: entry.path })

export function useTransferPipeline(deps: PipelineDeps) {
  const { queue, resolver, listing } = deps
  const ssh = useSshStore()
  const settings = useSettingsStore()
  const makeId = createIdMaker()
  // Read past the reactive wrapper: a row's label is taken once, not followed, and a folder batch
  // takes one per file.
  const labelOf = (sessionId?: string | null) => serverLabel(toRaw(ssh.sessions), sessionId)

  function ensureTransferReady() {
    if (queue.isCancellingAll.value) void queue.endCancelWindow()
  }

  /** The local pane's folder, else the remembered or default one (shown in the pane from then on). */
  async function resolveLocalFolder(): Promise<string> {
    if (listing.localPath.value) return listing.localPath.value
    await listing.initLocal()
    if (listing.localPath.value) return listing.localPath.value
    const home = await invoke<string>('sftp_get_default_local_path')
    listing.localPath.value = home
    return home
  }

  /**
   * Sends a file to its batch's gate, and again after a pause took it back there; false when the
   * file went stale first. The row turns "transferring" when the backend announces the start.
   */
  async function sendThroughGate(gate: TransferGate, run: FileRun, stale: () => boolean): Promise<boolean> {
    for (;;) {
      if (!queue.isQueueProcessing.value && !queue.isCancellingAll.value) await queue.waitIfQueuePaused()
      if (stale() || queue.isCancellingAll.value) return false
      const outcome = await gate.send(run.command, run.args)
      if (outcome.error) throw outcome.error
      if (!outcome.withdrawn) return true
    }
  }

  async function runFile(run: FileRun): Promise<FileOutcome> {
    const { spec, options } = run
    const id = spec.id
    const batch = options.batch ?? resolver.createBatch()
    // A cancelled id, or a batch a cancel-all ended, never starts (and never grows a second row).
    const stale = () => queue.cancelledTransferIds.has(id) || resolver.isBatchCancelled(batch)
    if (stale()) return 'cancelled'
    const remoteSide = run.direction === 'download' ? null : spec.sessionId
    const action = options.skipConflictCheck
      ? 'overwrite'
      : await resolver.determineConflictAction(run.direction, spec.name, sourceMeta(run.entry), run.destination, remoteSide, undefined, batch)
    if (stale()) return 'cancelled'
    if (action === 'skip') {
      if (queue.transferMap.has(id)) queue.skipTransferItem(id, spec.size)
      else queue.addFailedRow(makeRow(spec, 'skipped'))
      return 'skipped'
    }
    let row = queue.transferMap.get(id)
    if (!row) queue.addActiveRow((row = makeRow(spec, 'queued')))
    let unlisten: UnlistenFn | undefined
    try {
      unlisten = await listen<Partial<TransferRow>>(`sftp:progress:${id}`, (event) => queue.applyProgress(id, event.payload ?? {}))
    } catch (error) {
      console.error(`Failed to attach ${run.label} progress listener:`, error)
    }
    try {
      if (stale()) return 'cancelled'
      try {
        if (options.gate) {
          if (!(await sendThroughGate(options.gate, run, stale))) return 'cancelled'
        } else {
          queue.startTransferItem(id)
          await invoke(run.command, run.args)
        }
      } catch (error) {
        queue.failTransferItem(id, errorText(error))
        throw error
      }
      queue.completeTransferItem(id, spec.size)
    } finally {
      unlisten?.()
    }
    await run.after()
    if (queue.cancelledTransferIds.has(id)) return 'cancelled'
    return row.status === 'completed' ? 'completed' : 'failed'
  }

  async function startDownload(sessionId: string, entry: FileEntry, localFolder?: string, options: StartOptions = {}): Promise<FileOutcome | undefined> {
    if (entry.is_dir) {
      await folders.startBatchDownload(sessionId, [entry], localFolder)
      return undefined
    }
    if (queue.activeCount() === 0) ensureTransferReady()
    const destination = options.exactLocalPath ?? localDestination(localFolder || (await resolveLocalFolder()), entry.name)
    const id = options.preEnqueuedTransferId ?? makeId('dl')
    const size = entry.size ?? 0
    return runFile({
      spec: { id, name: entry.name, direction: 'download', size, localPath: destination, remotePath: entry.path, sessionId, serverUrl: labelOf(sessionId) },
      entry,
      options,
      direction: 'download',
      destination,
      label: 'download',
      command: 'sftp_download',
      args: {
        sessionId, transferId: id, remotePath: entry.path, localPath: destination,
        fileSize: typeof entry.size === 'number' ? entry.size : null, conflictAction: 'overwrite', ftpTransferMode: settings.ftpTransferMode,
      },
      after: async () => {
        listing.triggerBackgroundLocalRefresh(destination)
        const shown = listing.localPath.value
        if (options.skipRefresh || !shown) return
        listing.invalidateLocalCache(destination)
        listing.invalidateLocalCache(shown)
        await listing.fetchLocalDir(shown, { force: true })
      },
    })
  }

  async function startUpload(sessionId: string, entry: FileEntry, remoteFolder?: string, options: StartOptions = {}): Promise<FileOutcome | undefined> {
    if (entry.is_dir) {
      await folders.startBatchUpload(sessionId, [entry], remoteFolder)
      return undefined
    }
    if (queue.activeCount() === 0) ensureTransferReady()
    const destination = options.exactRemotePath ?? remoteDestination(remoteFolder || listing.remotePath.value || '.', entry.name)
    const id = options.preEnqueuedTransferId ?? makeId('ul')
    const size = entry.size ?? 0
    return runFile({
      spec: { id, name: entry.name, direction: 'upload', size, localPath: entry.path, remotePath: destination, sessionId, serverUrl: labelOf(sessionId) },
      entry,
      options,
      direction: 'upload',
      destination,
      label: 'upload',
      command: 'sftp_upload',
      args: {
        sessionId, transferId: id, localPath: entry.path, remotePath: destination,
        fileSize: typeof entry.size === 'number' ? entry.size : null, conflictAction: 'overwrite', ftpTransferMode: settings.ftpTransferMode,
      },
      after: async () => {
        listing.triggerBackgroundRemoteRefresh(sessionId, destination)
        const shown = listing.remotePath.value
        if (options.skipRefresh || !shown || listing.currentSessionId.value !== sessionId) return
        listing.invalidateRemoteCache(sessionId, destination)
        listing.invalidateRemoteCache(sessionId, shown)
        await listing.fetchRemoteDir(sessionId, shown, { force: true })
      },
    })
  }

  /** The folder of a destination session: given, else its last listed one, else the pane's, else "/". */
  function remoteTargetFolder(sessionId: string, folder?: string): string {
    const raw = folder || listing.sessionRemotePaths.get(sessionId) || listing.remotePath.value || '/'
    return trimTrailingSlashes(toSlashes(raw))
  }

  async function transferRemoteToRemote(
    srcSessionId: string, destSessionId: string, entry: FileEntry, destFolder?: string, options: StartOptions = {},
  ): Promise<FileOutcome | undefined> {
    if (entry.is_dir) {
      await folders.startBatchRemoteToRemoteTransfer(srcSessionId, destSessionId, [entry], destFolder)
      return undefined
    }
    if (queue.activeCount() === 0) ensureTransferReady()
    const folder = remoteTargetFolder(destSessionId, destFolder)
    const destination = options.exactDestPath ?? remoteDestination(folder, entry.name)
    const id = options.preEnqueuedTransferId ?? makeId('r2r')
    const size = entry.size ?? 0
    return runFile({
      spec: {
        id, name: entry.name, direction: 'upload', size, localPath: entry.path, remotePath: destination,
        sessionId: destSessionId, srcSessionId, serverUrl: labelOf(destSessionId),
      },
      entry,
      options,
      direction: 'transfer',
      destination,
      label: 'remote-to-remote',
      command: 'sftp_transfer_remote_to_remote',
      args: {
        srcSessionId, destSessionId, transferId: id, srcPath: entry.path, destPath: destination,
        fileSize: entry.size ? entry.size : null, conflictAction: 'overwrite',
      },
      after: async () => {
        if (options.skipRefresh) return
        listing.invalidateRemoteCache(destSessionId, folder || '/')
        await listing.fetchRemoteDir(destSessionId, folder || '/', { force: true })
      },
    })
  }

  async function copyRemotePaths(sessionId: string, paths: string[], targetFolder: string): Promise<void> {
    const targetDir = trimTrailingSlashes(toSlashes(targetFolder)) || '/'
    await invoke('sftp_copy_remote_paths', { sessionId, paths, targetDir })
    listing.invalidateRemoteCache(sessionId, targetDir)
    await listing.fetchRemoteDir(sessionId, targetDir, { force: true })
  }

  // ---- sending rows again -----------------------------------------------------------------------

  /** A folder row goes again through the folder transfer, into the folder it was headed for. */
  async function resendFolder(row: TransferRow): Promise<void> {
    const entry: FileEntry = { name: row.file_name, path: row.direction === 'download' ? row.remote_path : row.local_path, is_dir: true, size: 0 }
    const batchOptions = { noIgnoreFilter: true }
    if (row.direction === 'download') {
      await folders.startBatchDownload(row.session_id, [entry], parentFolder(row.local_path), batchOptions)
    } else if (row.src_session_id) {
      await folders.startBatchRemoteToRemoteTransfer(row.src_session_id, row.session_id, [entry], parentFolder(row.remote_path) || '/', batchOptions)
    } else {
      await folders.startBatchUpload(row.session_id, [entry], parentFolder(row.remote_path) || '/', batchOptions)
    }
  }

  async function sendAgain(row: TransferRow, batch: TransferBatch, preEnqueuedTransferId?: string): Promise<void> {
    if (!row.session_id) return
    if (row.is_dir) return resendFolder(row)
    const options: StartOptions = { skipRefresh: true, batch, preEnqueuedTransferId }
    const size = row.total_bytes
    // Any remote-to-remote row, also a copy inside one server, goes back the same road.
    if (row.src_session_id && row.local_path) {
      const entry: FileEntry = { name: row.file_name, path: row.local_path, is_dir: false, size }
      await transferRemoteToRemote(row.src_session_id, row.session_id, entry, undefined, { ...options, exactDestPath: row.remote_path })
    } else if (row.direction === 'download' && row.remote_path) {
      const entry: FileEntry = { name: row.file_name, path: row.remote_path, is_dir: false, size, modified: 0 }
      await startDownload(row.session_id, entry, row.local_path ? parentFolder(row.local_path) : undefined, options)
    } else if (row.direction === 'upload' && row.local_path) {
      const entry: FileEntry = { name: row.file_name, path: row.local_path, is_dir: false, size }
      const folder = parentFolder(row.remote_path)
      await startUpload(row.session_id, entry, folder === undefined ? undefined : folder || '/', options)
    }
  }

  async function refreshPanes() {
    const local = listing.localPath.value
    if (local) {
      listing.invalidateLocalCache(local)
      await listing.fetchLocalDir(local, { force: true })
    }
    const session = listing.currentSessionId.value
    const remote = listing.remotePath.value
    if (session && remote) {
      listing.invalidateRemoteCache(session, remote)
      await listing.fetchRemoteDir(session, remote, { force: true })
    }
  }

  async function retryTransfer(row: TransferRow): Promise<void> {
    queue.removeTransfer(row.transfer_id)
    ensureTransferReady()
    await sendAgain(row, resolver.createBatch())
  }

  async function retryAllFailed(): Promise<void> {
    const rows = [...queue.failedTransfers.value]
    if (!rows.length) return
    queue.removeTransfers(rows.map((row) => row.transfer_id))
    ensureTransferReady()
    const batch = resolver.createBatch()
    await queue.runWithConcurrency(rows, queue.maxSimultaneousTransfers.value, (row) =>
      sendAgain(row, batch).catch((error) => console.error('Failed to retry transfer:', error)))
    await refreshPanes()
  }

  /** Resets file rows into the active list (a cancelled one under a new id); folder rows leave the lists. */
  function takeBack(rows: readonly TransferRow[]) {
    const folderRows = rows.filter((row) => row.is_dir)
    if (folderRows.length) queue.removeTransfers(folderRows.map((row) => row.transfer_id))
    queue.requeueRows(rows.filter((row) => !row.is_dir), (row) => makeId(rowIdPrefix(row)))
  }

  async function requeueOne(row: TransferRow, batch: TransferBatch): Promise<void> {
    await queue.waitIfQueuePaused()
    await sendAgain(row, batch, row.is_dir ? undefined : row.transfer_id)
  }

  async function requeueTransfer(row: TransferRow): Promise<void> {
    takeBack([row])
    ensureTransferReady()
    try {
      await requeueOne(row, resolver.createBatch())
    } catch (error) {
      console.error('Failed to requeue transfer:', error)
    }
  }

  async function requeueTransfers(rows: readonly TransferRow[]): Promise<void> {
    if (!rows.length) return
    const list = [...rows]
    takeBack(list)
    ensureTransferReady()
    const batch = resolver.createBatch()
    await queue.runWithConcurrency(list, queue.maxSimultaneousTransfers.value || 3, (row) =>
      requeueOne(row, batch).catch((error) => console.error('Failed to execute requeued transfer:', error)))
    await refreshPanes()
  }

  function requeueAll(which: 'failed' | 'successful' | 'all' = 'all'): Promise<void> {
    const failed = queue.failedTransfers.value
    const done = queue.completedTransfers.value
    const rows = which === 'failed' ? failed : which === 'successful' ? done : [...failed, ...done]
    return requeueTransfers(rows)
  }

  const folders = useFolderTransfers({
    ...deps, makeId, labelOf, ensureTransferReady, resolveLocalFolder, remoteTargetFolder,
    startDownload, startUpload, transferRemoteToRemote,
  })

  return {
    ensureTransferReady, startDownload, startUpload, transferRemoteToRemote, copyRemotePaths,
    retryTransfer, retryAllFailed, requeueTransfer, requeueTransfers, requeueAll,
    startBatchDownload: folders.startBatchDownload,
    startBatchUpload: folders.startBatchUpload,
    startBatchRemoteToRemoteTransfer: folders.startBatchRemoteToRemoteTransfer,
  }
}

export type TransferPipeline = ReturnType<typeof useTransferPipeline>
export type { BatchReport, FolderProgress }
