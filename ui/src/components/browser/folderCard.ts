// What a folder-transfer card says: its heading, its counts and its colour. A batch that ended
// with files skipped or failed says how many arrived, never that the folder is complete.
import type { FolderProgress } from '@/composables/transferTypes'

export type FolderCardKind = 'upload' | 'download'

export interface FolderCardLines {
  heading: string
  second: string
  colour: string
}

const count = (n: number, word: string) => `${n.toLocaleString()} ${word}${n === 1 ? '' : 's'}`
const AMBER = '#d97706'
const RED = '#ef4444'
const GREEN = '#16a34a'

export function folderCardLines(kind: FolderCardKind, r: FolderProgress): FolderCardLines {
  const up = kind === 'upload'
  const done = up ? 'uploaded' : 'downloaded'
  const skipped = r.skippedFiles ?? 0
  const failed = r.failedFiles ?? 0
  if (r.isComplete && (skipped > 0 || failed > 0)) {
    const sent = Math.max(0, r.completedFiles - skipped)
    const notSent = [
      skipped ? `${skipped.toLocaleString()} skipped` : '',
      failed ? `${failed.toLocaleString()} failed` : '',
    ].filter(Boolean)
    return {
      heading: `${up ? 'Folder upload finished' : 'Folder download finished'} "${r.folderName}"`,
      second: `${sent.toLocaleString()} of ${count(r.totalFiles, 'file')} ${done} • ${notSent.join(', ')}`,
      colour: failed ? RED : AMBER,
    }
  }
  const heading = r.isComplete
    ? up
      ? 'Folder upload complete'
      : 'Folder download complete'
    : r.isStopping
      ? up
        ? 'Stopping upload...'
        : 'Stopping download...'
      : r.isScanning
        ? up
          ? 'Scanning folder...'
          : 'Scanning remote folder...'
        : up
          ? 'Uploading folder'
          : 'Downloading folder'
  let second = `${count(r.totalFiles, 'file')}, ${count(r.totalFolders, 'folder')}`
  if (r.isScanning) second += ' (Counting...)'
  if (r.totalFiles > 0 && !r.isComplete && (!r.isScanning || r.completedFiles > 0)) {
    second += ` • ${r.completedFiles}/${r.totalFiles} ${done}`
  }
  const colour = r.isComplete ? GREEN : r.isStopping ? RED : up ? 'var(--color-accent)' : '#06b6d4'
  return { heading: `${heading} "${r.folderName}"`, second, colour }
}
