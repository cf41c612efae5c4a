// The pure rules of the file-operation dialogs: what a rename preselects, where a renamed item
// goes, name clashes, archive names, extraction and link paths, deletion titles and checksums.
/** The part of a name a rename selects: a file's name without its last extension. */
export function renameSelection(name: string, isDir: boolean): [number, number] {
  const dot = name.lastIndexOf('.')
  if (isDir || dot <= 0) return [0, name.length]
  return [0, dot]
}

/** The old path's folder joined with the new name, keeping the old path's separator. */
export function renamedPath(oldPath: string, newName: string): string {
  const at = Math.max(oldPath.lastIndexOf('/'), oldPath.lastIndexOf('\\'))
  if (at < 0) return newName
  const sep = oldPath[at]
  let parent = oldPath.slice(0, at)
  if (parent === '' && sep === '/') parent = '/'
  else if (/^[A-Za-z]:$/.test(parent) && sep === '\\') parent += '\\'
  return parent.endsWith('/') || parent.endsWith('\\') ? parent + newName : parent + sep + newName
}

interface NamedEntry {
  name: string
  is_dir: boolean
  size?: number
  modified?: number
}

/** The entry a new name clashes with (".." never counts). */
export function findClash<E extends NamedEntry>(
  existing: readonly E[],
  name: string,
  ignoreCase: boolean,
): E | undefined {
  const wanted = name.trim()
  if (!wanted) return undefined
  const lower = wanted.toLowerCase()
  return existing.find((e) => e.name !== '..' && (e.name === wanted || (ignoreCase && e.name.toLowerCase() === lower)))
}

/** The line shown under a name field whose name is taken. */
export const clashNote = (clash: NamedEntry, name: string) =>
  `🚫 A ${clash.is_dir ? 'directory' : 'file'} named "${name.trim()}" already exists.`

const ARCHIVE_ENDING = /\.(zip|tar\.gz|tgz|tar\.bz2|tbz2|tar\.xz|txz|tar|7z)$/i

export const stripArchiveEnding = (name: string): string => name.replace(ARCHIVE_ENDING, '')

export type ArchiveFormat = '.tar.gz' | '.zip'

export const withArchiveFormat = (name: string, format: ArchiveFormat): string => stripArchiveEnding(name) + format

/** The proposed archive name: the one entry's name, else "archive-" and today's UTC date. */
export function defaultArchiveName(names: readonly string[], now = new Date()): string {
  if (names.length === 1) return `${names[0]}.tar.gz`
  return `archive-${now.toISOString().slice(0, 10)}.tar.gz`
}

export function remoteExtractTarget(folder: string, subfolder: string): string {
  return folder.endsWith('/') ? folder + subfolder : `${folder}/${subfolder}`
}

export function localExtractTarget(folder: string, subfolder: string): string {
  const sep = folder.includes('/') && !folder.includes('\\') ? '/' : '\\'
  return folder + sep + subfolder
}

export function symlinkPath(folder: string, linkName: string): string {
  return `${folder.replace(/\\/g, '/').replace(/\/+$/, '')}/${linkName}`
}

export function deletionTitle(names: readonly string[]): string {
  if (names.length === 1) return names[0] || 'item'
  return `${names.length} items (${names[0]}, ...)`
}

export function makeDeletionId(now = Date.now()): string {
  return `del-${now}-${Math.random().toString(36).slice(2, 7)}`
}

export type ChecksumVerdict = 'none' | 'md5' | 'sha256' | 'mismatch'

export function checksumVerdict(expected: string, md5: string | null, sha256: string | null): ChecksumVerdict {
  const text = expected.trim().toLowerCase()
  if (!text) return 'none'
  if (md5 && text === md5.toLowerCase()) return 'md5'
  if (sha256 && text === sha256.toLowerCase()) return 'sha256'
  return 'mismatch'
}
