// What the single-file pipeline, the folder batches and the sending of rows again share: the
// options of one file's start, how a file ended, a batch's report and the folder cards' records.
import type { Ref } from 'vue'
import type { BrowserListing, FileEntry } from './useBrowserListing'
import type { ConflictResolver, TransferBatch } from './useConflictResolver'
import type { TransferGate } from './transferGate'
import type { TransferQueue } from './useTransferQueue'

export interface StartOptions {
  skipRefresh?: boolean
  preEnqueuedTransferId?: string
  exactLocalPath?: string
  exactRemotePath?: string
  exactDestPath?: string
  skipConflictCheck?: boolean
  /** The destination is known to hold no file (it lies in a folder the batch makes). */
  targetIsNew?: boolean
  batch?: TransferBatch
  gate?: TransferGate
}

/** How one file ended, for the folder batch and the cut that waits on it. */
export type FileOutcome = 'completed' | 'failed' | 'skipped' | 'cancelled'

export interface FolderProgress {
  id: string
  folderName: string
  totalFiles: number
  totalFolders: number
  completedFiles: number
  /** Of those, the files skipped because they existed. */
  skippedFiles: number
  /** Files whose transfer failed. */
  failedFiles: number
  isScanning: boolean
  isStopping: boolean
  isComplete: boolean
}

/** What became of one row of a batch; `source` is the path on the side the file came from. */
export interface BatchRowOutcome {
  source: string
  outcome: FileOutcome | 'ignored'
}

export interface BatchReport {
  /** A cancel-all happened while the batch ran. */
  cancelled: boolean
  rows: Map<string, BatchRowOutcome>
}

export interface BatchOptions {
  /** Sending a row again: the ignore filter that set it aside no longer applies. */
  noIgnoreFilter?: boolean
}

/** What every half of the transfers works on. */
export interface PipelineDeps {
  queue: TransferQueue
  resolver: ConflictResolver
  listing: BrowserListing
  activeFolderUpload: Ref<FolderProgress | null>
  activeFolderDownload: Ref<FolderProgress | null>
  triggerTransferToast: (message: string, isError?: boolean) => void
}

type FileEnd = Promise<FileOutcome | undefined>

/** The single-file starters: one file, by session (and source session for remote-to-remote). */
export interface FileStarters {
  startDownload: (sessionId: string, entry: FileEntry, localFolder?: string, options?: StartOptions) => FileEnd
  startUpload: (sessionId: string, entry: FileEntry, remoteFolder?: string, options?: StartOptions) => FileEnd
  transferRemoteToRemote: (
    srcSessionId: string,
    destSessionId: string,
    entry: FileEntry,
    destFolder?: string,
    options?: StartOptions,
  ) => FileEnd
}

/** The folder batches: a selection of files and folders moved as one. */
export interface FolderStarters {
  startBatchDownload: (
    sessionId: string,
    entries: FileEntry[],
    localFolder?: string,
    options?: BatchOptions,
  ) => Promise<BatchReport>
  startBatchUpload: (
    sessionId: string,
    entries: FileEntry[],
    remoteFolder?: string,
    options?: BatchOptions,
  ) => Promise<BatchReport>
  startBatchRemoteToRemoteTransfer: (
    srcSessionId: string,
    destSessionId: string,
    entries: FileEntry[],
    destFolder?: string,
    options?: BatchOptions,
  ) => Promise<BatchReport>
}

/** The pipeline's helpers the folder batches and the sending again use too. */
export interface TransferHelpers {
  makeId: (prefix: string) => string
  labelOf: (sessionId?: string | null) => string
  ensureTransferReady: () => void
  resolveLocalFolder: () => Promise<string>
  remoteTargetFolder: (sessionId: string, folder?: string) => string
}
