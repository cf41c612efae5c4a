// Path texts as the file browser writes them: "/" separators on both sides, whatever the user typed.

export const toSlashes = (path: string): string => path.replace(/\\/g, '/')

export const trimTrailingSlashes = (path: string): string => path.replace(/\/+$/, '')

/** Slashes, no trailing "/", the root as "/": the form listings are cached under. */
export function normalizeListingPath(path: string): string {
  return trimTrailingSlashes(toSlashes(path)) || '/'
}

/** A folder and a name: no doubled "/" after a root such as "/" or "C:/". */
export function joinPath(folder: string, name: string): string {
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`
}

/** The part before the last "/" or "\"; undefined when the path has neither. */
export function parentFolder(path: string): string | undefined {
  const at = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))
  return at < 0 ? undefined : path.slice(0, at)
}

/** True when `path` is `folder` or lies below it; both compared with "/" and without a trailing "/". */
export function isSameOrInside(path: string, folder: string): boolean {
  const p = trimTrailingSlashes(toSlashes(path))
  const f = trimTrailingSlashes(toSlashes(folder))
  return p === f || p.startsWith(f + '/')
}

/** Text of a rejected call: the rejection itself when it is text, else its message, else `fallback`. */
export function errorText(error: unknown, fallback = 'Unknown error'): string {
  if (typeof error === 'string') return error
  if (error instanceof Error && error.message) return error.message
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message
  }
  return error === undefined || error === null ? fallback : String(error)
}

/**
 * Parent of a local folder, or undefined at a top: "/", a bare drive, a share (//server/share) or
 * a WSL distribution root.
 */
export function parentOfLocalPath(path: string): string | undefined {
  if (!path) return undefined
  const p = trimTrailingSlashes(toSlashes(path))
  if (p.startsWith('//')) {
    const parts = p.split('/')
    return parts.length <= 4 ? undefined : parts.slice(0, -1).join('/')
  }
  if (/^[A-Za-z]:$/.test(p) || p === '') return undefined
  const at = p.lastIndexOf('/')
  if (at < 0) return undefined
  const rest = p.slice(0, at)
  if (/^[A-Za-z]:$/.test(rest)) return rest + '/'
  return rest || '/'
}

/** Parent of a remote folder; a relative path such as "." has the root as parent. */
export function parentOfRemotePath(path: string): string | undefined {
  if (!path) return undefined
  const p = trimTrailingSlashes(toSlashes(path))
  if (p === '' || p === '/') return undefined
  const at = p.lastIndexOf('/')
  if (at < 0) return '/'
  return p.slice(0, at) || '/'
}
