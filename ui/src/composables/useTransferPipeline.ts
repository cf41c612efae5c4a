// Moving one file: its id and row, the conflict decision, the progress events of its id, the one
// backend command, and the end of its row. Folders are the batch half's (useFolderTransfers).
import { toRaw } from 'vue'
import { listen, type UnlistenFn } from '@/bridge'
import type { AnyCommand, ArgsOf } from '@/bridge/command'
import {
  sftpCopyRemotePaths,
  sftpDownload,
  sftpGetDefaultLocalPath,
  sftpTransferRemoteToRemote,
  sftpUpload,
} from '@/bridge/commands'
import { useSettingsStore } from '@/stores/settings'
import { useSshStore } from '@/stores/ssh'
import { errorText, toSlashes, trimTrailingSlashes } from '@/utils/paths'
import type { FileEntry } from './useBrowserListing'
import type { ConflictDirection, FileMeta } from './useConflictResolver'
import type { TransferRow } from './useTransferQueue'
import { createIdMaker, makeRow, serverLabel, type TransferSpec } from './transferRows'
import type { TransferGate } from './transferGate'
import type { FileOutcome, FileStarters, PipelineDeps, StartOptions, TransferHelpers } from './transferTypes'

interface FileRun {
  spec: TransferSpec
  entry: FileEntry
  options: StartOptions
  /** Where the conflict check looks: the local disk for downloads, else the destination server. */
  direction: ConflictDirection
  destination: string
  label: string
  /** The one backend command that moves the file, and its arguments. */
  command: AnyCommand
  args: Record<string, unknown>
  after: () => Promise<void> | void
}

/** A local folder and a name: slashes, no trailing "/", then "/" and the name. */
export const localDestination = (folder: string, name: string) => `${trimTrailingSlashes(toSlashes(folder))}/${name}`

/** A remote folder and a name: the root gives "/" + name. */
export function remoteDestination(folder: string, name: string): string {
  const base = trimTrailingSlashes(folder)
  return base === '' ? `/${name}` : `${base}/${name}`
}

const sourceMeta = (entry: FileEntry): FileMeta => ({
  size: entry.size ?? 0,
  modified: entry.modified ?? 0,
  path: entry.path,
})

/** One file at a time; a folder entry never reaches here (the batch half takes it). */
export function useTransferPipeline(deps: PipelineDeps) {
  const { queue, resolver, listing } = deps
  const ssh = useSshStore()
  const settings = useSettingsStore()
  const makeId = createIdMaker()
  // Read past the reactive wrapper: a row's label is taken once, not followed, and a folder batch
  // takes one per file.
  const labelOf = (sessionId?: string | null) => serverLabel(toRaw(ssh.sessions), sessionId)

  // A row sent again goes to the session that replaced its own on a reconnect.
  function followSessions(row: TransferRow, spec: TransferSpec) {
    row.session_id = spec.sessionId
    if (spec.srcSessionId) row.src_session_id = spec.srcSessionId
  }

  function ensureTransferReady() {
    if (queue.isCancellingAll.value) void queue.endCancelWindow()
  }

  /** The local pane's folder, else the remembered or default one (shown in the pane from then on). */
  async function resolveLocalFolder(): Promise<string> {
    if (listing.localPath.value) return listing.localPath.value
    await listing.initLocal()
    if (listing.localPath.value) return listing.localPath.value
    const home = await sftpGetDefaultLocalPath<string>()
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
      const outcome = await gate.send(run.command.commandName, run.args)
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
    const found: { existed?: boolean } = options.targetIsNew ? { existed: false } : {}
    const action = options.skipConflictCheck
      ? 'overwrite'
      : await resolver.determineConflictAction(
          run.direction,
          spec.name,
          sourceMeta(run.entry),
          run.destination,
          remoteSide,
          undefined,
          batch,
          found,
        )
    if (stale()) return 'cancelled'
    if (action === 'skip') {
      if (queue.transferMap.has(id)) queue.skipTransferItem(id, spec.size)
      else queue.addFailedRow(makeRow(spec, 'skipped'))
      return 'skipped'
    }
    let row = queue.transferMap.get(id)
    if (!row) queue.addActiveRow((row = makeRow(spec, 'queued')))
    else followSessions(row, spec)
    if (found.existed !== undefined) row.target_existed = found.existed
    let unlisten: UnlistenFn | undefined
    try {
      unlisten = await listen<Partial<TransferRow>>(`sftp:progress:${id}`, (event) =>
        queue.applyProgress(id, event.payload ?? {}),
      )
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
          await run.command(run.args as never)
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

  async function startDownload(
    sessionId: string,
    entry: FileEntry,
    localFolder?: string,
    options: StartOptions = {},
  ): Promise<FileOutcome | undefined> {
    sessionId = ssh.currentSessionId(sessionId)
    if (queue.activeCount() === 0) ensureTransferReady()
    const destination =
      options.exactLocalPath ?? localDestination(localFolder || (await resolveLocalFolder()), entry.name)
    const id = options.preEnqueuedTransferId ?? makeId('dl')
    const size = entry.size ?? 0
    return runFile({
      spec: {
        id,
        name: entry.name,
        direction: 'download',
        size,
        localPath: destination,
        remotePath: entry.path,
        sessionId,
        serverUrl: labelOf(sessionId),
      },
      entry,
      options,
      direction: 'download',
      destination,
      label: 'download',
      command: sftpDownload,
      args: {
        sessionId,
        transferId: id,
        remotePath: entry.path,
        localPath: destination,
        fileSize: typeof entry.size === 'number' ? entry.size : null,
        conflictAction: 'overwrite',
        ftpTransferMode: settings.ftpTransferMode,
      } satisfies ArgsOf<typeof sftpDownload>,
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

  async function startUpload(
    sessionId: string,
    entry: FileEntry,
    remoteFolder?: string,
    options: StartOptions = {},
  ): Promise<FileOutcome | undefined> {
    sessionId = ssh.currentSessionId(sessionId)
    if (queue.activeCount() === 0) ensureTransferReady()
    const destination =
      options.exactRemotePath ?? remoteDestination(remoteFolder || listing.remotePath.value || '.', entry.name)
    const id = options.preEnqueuedTransferId ?? makeId('ul')
    const size = entry.size ?? 0
    return runFile({
      spec: {
        id,
        name: entry.name,
        direction: 'upload',
        size,
        localPath: entry.path,
        remotePath: destination,
        sessionId,
        serverUrl: labelOf(sessionId),
      },
      entry,
      options,
      direction: 'upload',
      destination,
      label: 'upload',
      command: sftpUpload,
      args: {
        sessionId,
        transferId: id,
        localPath: entry.path,
        remotePath: destination,
        fileSize: typeof entry.size === 'number' ? entry.size : null,
        conflictAction: 'overwrite',
        ftpTransferMode: settings.ftpTransferMode,
      } satisfies ArgsOf<typeof sftpUpload>,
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
    srcSessionId: string,
    destSessionId: string,
    entry: FileEntry,
    destFolder?: string,
    options: StartOptions = {},
  ): Promise<FileOutcome | undefined> {
    srcSessionId = ssh.currentSessionId(srcSessionId)
    destSessionId = ssh.currentSessionId(destSessionId)
    if (queue.activeCount() === 0) ensureTransferReady()
    const folder = remoteTargetFolder(destSessionId, destFolder)
    const destination = options.exactDestPath ?? remoteDestination(folder, entry.name)
    const id = options.preEnqueuedTransferId ?? makeId('r2r')
    const size = entry.size ?? 0
    return runFile({
      spec: {
        id,
        name: entry.name,
        direction: 'upload',
        size,
        localPath: entry.path,
        remotePath: destination,
        sessionId: destSessionId,
        srcSessionId,
        serverUrl: labelOf(destSessionId),
      },
      entry,
      options,
      direction: 'transfer',
      destination,
      label: 'remote-to-remote',
      command: sftpTransferRemoteToRemote,
      args: {
        srcSessionId,
        destSessionId,
        transferId: id,
        srcPath: entry.path,
        destPath: destination,
        fileSize: entry.size ? entry.size : null,
        conflictAction: 'overwrite',
      } satisfies ArgsOf<typeof sftpTransferRemoteToRemote>,
      after: async () => {
        if (options.skipRefresh) return
        listing.invalidateRemoteCache(destSessionId, folder || '/')
        await listing.fetchRemoteDir(destSessionId, folder || '/', { force: true })
      },
    })
  }

  async function copyRemotePaths(sessionId: string, paths: string[], targetFolder: string): Promise<void> {
    const targetDir = trimTrailingSlashes(toSlashes(targetFolder)) || '/'
    await sftpCopyRemotePaths({ sessionId, paths, targetDir })
    listing.invalidateRemoteCache(sessionId, targetDir)
    await listing.fetchRemoteDir(sessionId, targetDir, { force: true })
  }

  const helpers: TransferHelpers = { makeId, labelOf, ensureTransferReady, resolveLocalFolder, remoteTargetFolder }
  const files: FileStarters = { startDownload, startUpload, transferRemoteToRemote }
  return { helpers, files, copyRemotePaths }
}

export type TransferPipeline = ReturnType<typeof useTransferPipeline>
