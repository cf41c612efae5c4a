// One operation per file action on either pane, and the in-program clipboard. A paste across sides
// or servers goes through the folder transfers; a cut deletes a source only once everything of it
// arrived.
import { shallowReactive, shallowRef, watch, type Ref } from 'vue'
import {
  sftpCalculateLocalChecksum,
  sftpCalculateRemoteChecksum,
  sftpCompressLocalArchive,
  sftpCompressRemoteArchive,
  sftpCopyLocalPaths,
  sftpCreateLocalDir,
  sftpCreateLocalFile,
  sftpCreateLocalSymlink,
  sftpCreateRemoteDir,
  sftpCreateRemoteFile,
  sftpCreateRemoteSymlink,
  sftpDuplicateLocalPath,
  sftpDuplicateRemotePath,
  sftpExtractLocalArchive,
  sftpExtractRemoteArchive,
  sftpGetLocalDirSize,
  sftpGetRemoteDirSize,
  sftpMoveLocalPaths,
  sftpMoveRemotePaths,
  sftpRemoveLocal,
  sftpRemoveRemoteDir,
  sftpRemoveRemoteFile,
  sftpRenameLocal,
  sftpRenameRemote,
} from '@/bridge/commands'
import { isSameOrInside, joinPath, toSlashes, trimTrailingSlashes } from '@/utils/paths'
import type { BrowserListing, FileEntry } from './useBrowserListing'
import type { BatchReport } from './transferTypes'
import { replacedFileNote } from './replacedFile'

export type PaneName = 'local' | 'remote'
export type PaneTarget = { kind: 'local' } | { kind: 'remote'; sessionId: string }

export interface ClipboardState {
  files: FileEntry[]
  sourcePane: PaneName
  mode: 'copy' | 'cut'
  sessionId?: string
  sourceDir: string
}

export interface FileOperationDeps {
  listing: BrowserListing
  startBatchDownload: (sessionId: string, entries: FileEntry[], localFolder?: string) => Promise<BatchReport>
  startBatchUpload: (sessionId: string, entries: FileEntry[], remoteFolder?: string) => Promise<BatchReport>
  startBatchRemoteToRemoteTransfer: (
    src: string,
    dest: string,
    entries: FileEntry[],
    destFolder?: string,
  ) => Promise<BatchReport>
  isCancellingAll: Ref<boolean>
  /** Hears rows the user takes off the lists while a cut waits for them. */
  onRowsRemoved: (listener: (ids: readonly string[]) => void) => () => void
}

const slashed = (path: string) => trimTrailingSlashes(toSlashes(path))

/**
 * Which clipboard entries a cut may delete after its transfer: an entry goes only when every row of
 * the batch that came from it completed (a file needs at least its own row) and none was removed.
 */
export function entriesToDelete(
  files: readonly FileEntry[],
  report: BatchReport,
  removed: ReadonlySet<string>,
): Set<FileEntry> {
  const rows = [...report.rows.entries()].map(([id, row]) => ({
    id,
    source: slashed(row.source),
    outcome: row.outcome,
  }))
  const out = new Set<FileEntry>()
  if (report.cancelled) return out
  for (const file of files) {
    const path = slashed(file.path)
    const mine = rows.filter((row) => isSameOrInside(row.source, path))
    const allDone = mine.every((row) => row.outcome === 'completed' && !removed.has(row.id))
    if (allDone && (file.is_dir || mine.length > 0)) out.add(file)
  }
  return out
}

export function useFileOperations(deps: FileOperationDeps) {
  const { listing } = deps
  const clipboard = shallowRef<ClipboardState | null>(null)
  const calculatedDirSizes = shallowReactive(new Map<string, number>())

  function paneTarget(pane: PaneName, sessionId?: string | null): PaneTarget | null {
    if (pane === 'local') return { kind: 'local' }
    const id = sessionId || listing.currentSessionId.value
    return id ? { kind: 'remote', sessionId: id } : null
  }

  const sessionFolder = (sessionId: string) => listing.sessionRemotePaths.get(sessionId) || listing.remotePath.value
  const localFolder = () => listing.localPath.value

  async function refreshRemote(sessionId: string, folder = sessionFolder(sessionId)) {
    listing.invalidateRemoteCache(sessionId, folder)
    await listing.fetchRemoteDir(sessionId, folder, { force: true })
  }

  async function refreshLocal() {
    listing.invalidateLocalCache(localFolder())
    await listing.fetchLocalDir(localFolder(), { force: true })
  }

  async function createRemoteFolder(sessionId: string, name: string, folder = sessionFolder(sessionId)) {
    await sftpCreateRemoteDir({ sessionId, path: joinPath(folder, name) })
    await refreshRemote(sessionId, folder)
  }

  async function createLocalFolder(name: string) {
    await sftpCreateLocalDir({ path: joinPath(localFolder(), name) })
    await refreshLocal()
  }

  async function createRemoteFile(
    sessionId: string,
    name: string,
    overwrite = false,
    folder = sessionFolder(sessionId),
  ) {
    await sftpCreateRemoteFile({ sessionId, path: joinPath(folder, name), overwrite })
    await refreshRemote(sessionId, folder)
  }

  async function createLocalFile(name: string, overwrite = false) {
    await sftpCreateLocalFile({ path: joinPath(localFolder(), name), overwrite })
    await refreshLocal()
  }

  async function deleteRemoteItem(
    sessionId: string,
    entry: FileEntry,
    deletionId?: string,
    skipRefresh = false,
    useFastRm = false,
  ) {
    try {
      if (entry.is_dir && !entry.is_symlink) {
        await sftpRemoveRemoteDir({
          sessionId,
          path: entry.path,
          deletionId: deletionId ?? null,
          useFastRm,
        })
        listing.invalidateRemoteCache(sessionId, entry.path)
      } else {
        await sftpRemoveRemoteFile({ sessionId, path: entry.path, deletionId: deletionId ?? null })
      }
    } catch (error) {
      console.error('[Store] deleteRemoteItem failed:', entry.path, error)
      throw error
    }
    const folder = sessionFolder(sessionId)
    listing.invalidateRemoteCache(sessionId, folder)
    if (!skipRefresh) await listing.fetchRemoteDir(sessionId, folder, { force: true })
  }

  async function deleteLocalItem(entry: FileEntry, skipRefresh = false) {
    try {
      await sftpRemoveLocal({ path: entry.path })
    } catch (error) {
      console.error('[Store] deleteLocalItem failed:', entry.path, error)
      throw error
    }
    if (entry.is_dir) listing.invalidateLocalCache(entry.path)
    listing.invalidateLocalCache(localFolder())
    if (!skipRefresh) await listing.fetchLocalDir(localFolder(), { force: true })
  }

  async function renameRemoteItem(
    sessionId: string,
    oldPath: string,
    newPath: string,
    folder = sessionFolder(sessionId),
  ) {
    await sftpRenameRemote({ sessionId, oldPath, newPath })
    for (const path of [folder, oldPath, newPath]) listing.invalidateRemoteCache(sessionId, path)
    await listing.fetchRemoteDir(sessionId, folder, { force: true })
  }

  async function renameLocalItem(oldPath: string, newPath: string) {
    await sftpRenameLocal({ oldPath, newPath })
    for (const path of [localFolder(), oldPath, newPath]) listing.invalidateLocalCache(path)
    await listing.fetchLocalDir(localFolder(), { force: true })
  }

  async function extractRemoteArchive(sessionId: string, archivePath: string, targetDir?: string): Promise<string> {
    const message = await sftpExtractRemoteArchive<string>({
      sessionId,
      archivePath,
      targetDir: targetDir ?? null,
    })
    await refreshRemote(sessionId)
    return message
  }

  async function extractLocalArchive(archivePath: string, targetDir?: string): Promise<string> {
    const message = await sftpExtractLocalArchive<string>({ archivePath, targetDir: targetDir ?? null })
    await refreshLocal()
    return message
  }

  async function compressRemoteArchive(
    sessionId: string,
    parentDir: string,
    items: string[],
    archiveName: string,
  ): Promise<string> {
    const message = await sftpCompressRemoteArchive<string>({ sessionId, parentDir, items, archiveName })
    await refreshRemote(sessionId)
    return message
  }

  async function compressLocalArchive(parentDir: string, items: string[], archiveName: string): Promise<string> {
    const message = await sftpCompressLocalArchive<string>({ parentDir, items, archiveName })
    await refreshLocal()
    return message
  }

  async function duplicateItem(pane: PaneName, entry: FileEntry, sessionId?: string, folder?: string) {
    const target = paneTarget(pane, sessionId)
    if (!target) return
    if (target.kind === 'local') {
      await sftpDuplicateLocalPath({ path: entry.path, newName: null })
      await listing.fetchLocalDir(localFolder(), { force: true })
    } else {
      await sftpDuplicateRemotePath({ sessionId: target.sessionId, path: entry.path, newName: null })
      await refreshRemote(target.sessionId, folder || sessionFolder(target.sessionId))
    }
  }

  async function calculateDirSize(pane: PaneName, path: string, sessionId?: string): Promise<number> {
    const target = paneTarget(pane, sessionId)
    if (!target) return 0
    const size =
      target.kind === 'local'
        ? await sftpGetLocalDirSize<number>({ path })
        : await sftpGetRemoteDirSize<number>({ sessionId: target.sessionId, path })
    calculatedDirSizes.set(path, size)
    return size
  }

  async function calculateChecksum(
    pane: PaneName,
    path: string,
    algorithm: 'md5' | 'sha256',
    sessionId?: string,
  ): Promise<string> {
    const target = paneTarget(pane, sessionId)
    if (!target) throw new Error('No active session')
    return target.kind === 'local'
      ? sftpCalculateLocalChecksum<string>({ path, algorithm })
      : sftpCalculateRemoteChecksum<string>({ sessionId: target.sessionId, path, algorithm })
  }

  async function createSymlink(pane: PaneName, targetPath: string, linkPath: string, sessionId?: string) {
    const target = paneTarget(pane, sessionId)
    if (!target) return
    if (target.kind === 'local') {
      await sftpCreateLocalSymlink({ target: targetPath, linkPath })
      await listing.fetchLocalDir(localFolder(), { force: true })
    } else {
      await sftpCreateRemoteSymlink({ sessionId: target.sessionId, target: targetPath, linkPath })
      await refreshRemote(target.sessionId)
    }
  }

  function toClipboard(mode: 'copy' | 'cut', pane: PaneName, entries: readonly FileEntry[], sessionId?: string) {
    if (!entries.length) return
    const session = pane === 'remote' ? sessionId || listing.currentSessionId.value || undefined : undefined
    const first = toSlashes(entries[0].path)
    const at = first.lastIndexOf('/')
    const sourceDir =
      at < 0 ? (pane === 'remote' && session ? sessionFolder(session) : localFolder()) : first.slice(0, at) || '/'
    clipboard.value = { files: entries.map((e) => ({ ...e })), sourcePane: pane, mode, sessionId: session, sourceDir }
  }
  const copyToClipboard = (pane: PaneName, entries: readonly FileEntry[], sessionId?: string) =>
    toClipboard('copy', pane, entries, sessionId)
  const cutToClipboard = (pane: PaneName, entries: readonly FileEntry[], sessionId?: string) =>
    toClipboard('cut', pane, entries, sessionId)

  /**
   * Answers the batch's report when the paste went through the transfer queue (so the caller can
   * tell what did not arrive), null after a direct copy or move, undefined when nothing was done.
   */
  async function pasteFromClipboard(
    pane: PaneName,
    targetFolder?: string,
    sessionId?: string,
  ): Promise<BatchReport | null | undefined> {
    const target = paneTarget(pane, sessionId)
    const state = clipboard.value
    if (!target || !state || !state.files.length) return undefined
    const destination = targetFolder || (target.kind === 'remote' ? sessionFolder(target.sessionId) : localFolder())
    if (!destination) return undefined

    let cancelled = deps.isCancellingAll.value
    const stopWatch = watch(
      deps.isCancellingAll,
      (on) => {
        if (on) cancelled = true
      },
      { flush: 'sync' },
    )
    const removed = new Set<string>()
    const stopRemovals = deps.onRowsRemoved((ids) => ids.forEach((id) => removed.add(id)))
    const paths = state.files.map((f) => f.path)

    // After a transfer: delete on the source side only what arrived whole.
    async function deleteSourcesAfter(
      report: BatchReport,
      deleteOne: (entry: FileEntry) => Promise<void>,
      forgetSourceCache: () => void,
    ) {
      if (cancelled) return
      const deletable = entriesToDelete(state!.files, report, removed)
      const kept: FileEntry[] = []
      for (const entry of state!.files) {
        if (cancelled || !deletable.has(entry)) {
          kept.push(entry)
          continue
        }
        try {
          await deleteOne(entry)
        } catch (error) {
          console.error('Failed to delete source file after cut transfer:', error)
        }
      }
      forgetSourceCache()
      if (!kept.length) clipboard.value = null
      else if (clipboard.value === state) clipboard.value = { ...state!, files: kept }
    }

    try {
      if (state.sourcePane === 'local' && target.kind === 'local') {
        const refused = await replacedFileNote(state.files, destination, null)
        if (refused) throw new Error(refused)
        if (state.mode === 'cut') {
          await sftpMoveLocalPaths({ paths, targetDir: destination })
          listing.invalidateLocalCache(state.sourceDir)
          listing.invalidateLocalCache(destination)
          clipboard.value = null
        } else {
          await sftpCopyLocalPaths({ paths, targetDir: destination })
          listing.invalidateLocalCache(destination)
        }
        await listing.fetchLocalDir(localFolder(), { force: true })
        return null
      } else if (state.sourcePane === 'remote' && target.kind === 'remote') {
        const source = state.sessionId || target.sessionId
        if (source === target.sessionId && state.mode === 'cut') {
          const refused = await replacedFileNote(state.files, destination, source)
          if (refused) throw new Error(refused)
          await sftpMoveRemotePaths({ sessionId: source, paths, targetDir: destination })
          listing.invalidateRemoteCache(source, state.sourceDir)
          listing.invalidateRemoteCache(source, destination)
          clipboard.value = null
          await listing.fetchRemoteDir(target.sessionId, destination, { force: true })
          return null
        } else {
          const report = await deps.startBatchRemoteToRemoteTransfer(source, target.sessionId, state.files, destination)
          if (state.mode === 'cut') {
            await deleteSourcesAfter(
              report,
              (e) => deleteRemoteItem(source, e),
              () => listing.invalidateRemoteCache(source, state.sourceDir),
            )
          }
          return report
        }
      } else if (state.sourcePane === 'local' && target.kind === 'remote') {
        const report = await deps.startBatchUpload(target.sessionId, state.files, destination)
        if (state.mode === 'cut') {
          await deleteSourcesAfter(
            report,
            (e) => deleteLocalItem(e),
            () => listing.invalidateLocalCache(state.sourceDir),
          )
        }
        return report
      } else {
        const source = state.sessionId || listing.currentSessionId.value
        if (!source) return undefined
        const report = await deps.startBatchDownload(source, state.files, destination)
        if (state.mode === 'cut') {
          await deleteSourcesAfter(
            report,
            (e) => deleteRemoteItem(source, e),
            () => listing.invalidateRemoteCache(source, state.sourceDir),
          )
        }
        return report
      }
    } catch (error) {
      console.error('Failed to paste from clipboard:', error)
      throw error
    } finally {
      stopWatch()
      stopRemovals()
    }
  }

  return {
    clipboard,
    calculatedDirSizes,
    createRemoteFolder,
    createRemoteFile,
    createLocalFolder,
    createLocalFile,
    deleteRemoteItem,
    deleteLocalItem,
    renameRemoteItem,
    renameLocalItem,
    extractRemoteArchive,
    compressRemoteArchive,
    extractLocalArchive,
    compressLocalArchive,
    copyToClipboard,
    cutToClipboard,
    pasteFromClipboard,
    duplicateItem,
    calculateDirSize,
    calculateChecksum,
    createSymlink,
  }
}

export type FileOperations = ReturnType<typeof useFileOperations>
