// The transfers as the store offers them: the single-file pipeline, the folder batches and the
// sending of rows again, wired here so that none of the three imports another. A folder handed to
// a single-file start goes through the folder batch.
import type { FileEntry } from './useBrowserListing'
import { useFolderTransfers } from './useFolderTransfers'
import { useTransferPipeline } from './useTransferPipeline'
import { useTransferResend } from './useTransferResend'
import type { FileOutcome, FileStarters, PipelineDeps, StartOptions } from './transferTypes'

export function useTransfers(deps: PipelineDeps) {
  const pipeline = useTransferPipeline(deps)
  const { helpers, files } = pipeline
  const folders = useFolderTransfers({ ...deps, ...helpers, ...files })
  const resend = useTransferResend({ ...deps, helpers, files, folders })

  async function startDownload(
    sessionId: string,
    entry: FileEntry,
    localFolder?: string,
    options: StartOptions = {},
  ): Promise<FileOutcome | undefined> {
    if (!entry.is_dir) return files.startDownload(sessionId, entry, localFolder, options)
    await folders.startBatchDownload(sessionId, [entry], localFolder)
    return undefined
  }
  async function startUpload(
    sessionId: string,
    entry: FileEntry,
    remoteFolder?: string,
    options: StartOptions = {},
  ): Promise<FileOutcome | undefined> {
    if (!entry.is_dir) return files.startUpload(sessionId, entry, remoteFolder, options)
    await folders.startBatchUpload(sessionId, [entry], remoteFolder)
    return undefined
  }
  async function transferRemoteToRemote(
    srcSessionId: string,
    destSessionId: string,
    entry: FileEntry,
    destFolder?: string,
    options: StartOptions = {},
  ): Promise<FileOutcome | undefined> {
    if (!entry.is_dir) return files.transferRemoteToRemote(srcSessionId, destSessionId, entry, destFolder, options)
    await folders.startBatchRemoteToRemoteTransfer(srcSessionId, destSessionId, [entry], destFolder)
    return undefined
  }
  const starters: FileStarters = { startDownload, startUpload, transferRemoteToRemote }

  return {
    ensureTransferReady: helpers.ensureTransferReady,
    copyRemotePaths: pipeline.copyRemotePaths,
    ...starters,
    ...folders,
    ...resend,
  }
}
