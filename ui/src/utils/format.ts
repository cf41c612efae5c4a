// Display helpers shared by every file list and file dialog, so entries look the same everywhere.

export interface EntryLike {
  name: string
  is_dir?: boolean
  is_symlink?: boolean
  owner?: string | null
  group?: string | null
}

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB']

export function formatSize(bytes?: number | null): string {
  if (!bytes) return '0 B'
  // The unit list ends at TB: larger sizes stay in TB rather than showing an unknown unit.
  const i = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), SIZE_UNITS.length - 1)
  const value = Math.round((bytes / 1024 ** i) * 10) / 10
  return `${value} ${SIZE_UNITS[i]}`
}

export function formatDate(seconds?: number | null): string {
  if (!seconds) return '-'
  return new Date(seconds * 1000).toLocaleString(undefined, {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  })
}

const TYPE_LABELS: Record<string, string> = {
  txt: 'Text Document',
  md: 'Markdown',
  json: 'JSON',
  js: 'JavaScript',
  ts: 'TypeScript',
  vue: 'Vue Component',
  html: 'HTML Document',
  css: 'CSS Stylesheet',
  png: 'PNG Image',
  jpg: 'JPEG Image',
  jpeg: 'JPEG Image',
  svg: 'SVG Vector Image',
  pdf: 'PDF Document',
  zip: 'ZIP Archive',
  tar: 'TAR Archive',
  gz: 'GZ Archive',
  sh: 'Shell Script',
  bash: 'Bash Script',
  ps1: 'PowerShell Script',
  py: 'Python Script',
  rs: 'Rust Source',
  go: 'Go Source',
  java: 'Java Source',
  c: 'C Source',
  cpp: 'C++ Source',
}

export function fileTypeLabel(entry: EntryLike): string {
  if (entry.is_dir) return 'Folder'
  if (entry.is_symlink) return 'Symlink'
  const lower = entry.name.toLowerCase()
  if (lower === 'dockerfile') return 'Dockerfile'
  if (lower === 'makefile') return 'Makefile'
  if (lower === 'license' || lower === 'licence') return 'License'
  if (lower === 'readme' || lower.startsWith('readme.')) return 'Readme'
  if (lower.endsWith('.tar.gz')) return 'TAR.GZ Archive'
  if (lower.endsWith('.tar.bz2')) return 'TAR.BZ2 Archive'
  const dot = entry.name.lastIndexOf('.')
  if (dot === 0) return `${entry.name.slice(1).toUpperCase()} File`
  if (dot < 0) return 'File'
  const ext = lower.slice(dot + 1)
  return TYPE_LABELS[ext] ?? `${ext.toUpperCase()} File`
}

export function formatPermissions(mode: number | null | undefined, isDir: boolean, isLink: boolean): string {
  if (!mode) return isDir ? 'drwxr-xr-x' : isLink ? 'lrwxrwxrwx' : '-rw-r--r--'
  const bit = (mask: number, ch: string) => (mode & mask ? ch : '-')
  const exec = (execMask: number, specialMask: number, set: string, unset: string) =>
    mode & specialMask ? (mode & execMask ? set : unset) : bit(execMask, 'x')
  return [
    isDir ? 'd' : isLink ? 'l' : '-',
    bit(0o400, 'r'),
    bit(0o200, 'w'),
    exec(0o100, 0o4000, 's', 'S'),
    bit(0o040, 'r'),
    bit(0o020, 'w'),
    exec(0o010, 0o2000, 's', 'S'),
    bit(0o004, 'r'),
    bit(0o002, 'w'),
    exec(0o001, 0o1000, 't', 'T'),
  ].join('')
}

export function octalPermissions(mode: number | null | undefined, isDir: boolean): string {
  if (!mode) return isDir ? '0755' : '0644'
  return `0${(mode & 0o777).toString(8)}`
}

export function ownerGroupLabel(entry: EntryLike): string {
  if (entry.owner && entry.group) return `${entry.owner} / ${entry.group}`
  return entry.owner || entry.group || '-'
}

export interface MatchParts {
  before: string
  match: string
  after: string
}

export function splitMatch(name: string, filter: string): MatchParts | undefined {
  const needle = filter.trim().toLowerCase()
  if (!needle) return undefined
  const at = name.toLowerCase().indexOf(needle)
  if (at < 0) return undefined
  return { before: name.slice(0, at), match: name.slice(at, at + needle.length), after: name.slice(at + needle.length) }
}

const ARCHIVE_NAME = /\.(zip|tar|gz|tgz|tar\.gz|tar\.bz2|tbz2|bz2|tar\.xz|txz|xz|7z)$/i

export function isArchiveName(name: string): boolean {
  return ARCHIVE_NAME.test(name)
}
