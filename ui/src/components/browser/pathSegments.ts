// A pane's folder as clickable segments, with the forms of drive letters, network shares and WSL
// distributions (kept as rules even where the local side never shows them).
import type { PaneName } from '@/composables/useFileOperations'
import { distroIconName } from './iconNames'

export interface PathSegment {
  label: string
  path: string
  isLast: boolean
  icon?: string
}

type Draft = Omit<PathSegment, 'isLast'>

const joinSegment = (previous: string, part: string) =>
  previous.endsWith('/') ? previous + part : `${previous}/${part}`

function draftSegments(path: string, pane: PaneName): Draft[] {
  let p = (path || '/').replace(/\\/g, '/')
  if (pane === 'remote') p = p.replace(/\/{2,}/g, '/')
  if (p !== '/') p = p.replace(/\/+$/, '') || '/'

  if (p.startsWith('//')) {
    const parts = p.slice(2).split('/').filter(Boolean)
    if (parts.length >= 1) {
      const [host, second, ...rest] = parts
      const out: Draft[] = []
      let base: string
      if (host.toLowerCase().includes('wsl')) {
        if (second === undefined) return [{ label: 'WSL', path: `//${host}`, icon: 'wsl' }]
        base = `//${host}/${second}`
        out.push({ label: second, path: base, icon: distroIconName(second) })
      } else {
        base = second === undefined ? `//${host}` : `//${host}/${second}`
        out.push({ label: base, path: base, icon: 'server' })
      }
      for (const part of rest) out.push({ label: part, path: (base = joinSegment(base, part)) })
      return out
    }
  }

  if (/^[A-Za-z]:/.test(p)) {
    const drive = p.slice(0, 2).toUpperCase()
    const parts = p.slice(2).split('/').filter(Boolean)
    let base = `${drive}/`
    const out: Draft[] = [{ label: parts.length ? drive : `${drive}/`, path: base }]
    for (const part of parts) out.push({ label: part, path: (base = joinSegment(base, part)) })
    return out
  }

  const parts = p.split('/').filter(Boolean)
  if (p.startsWith('/')) {
    let base = ''
    return [{ label: '/', path: '/' }, ...parts.map((part) => ({ label: part, path: (base = `${base}/${part}`) }))]
  }
  if (!parts.length) return [{ label: p || '/', path: p || '/' }]
  let base = ''
  return parts.map((part) => ({ label: part, path: (base = base ? `${base}/${part}` : part) }))
}

export function pathSegments(path: string, pane: PaneName): PathSegment[] {
  const drafts = draftSegments(path, pane)
  return drafts.map((d, i) => ({ ...d, isLast: i === drafts.length - 1 }))
}

/** Whether a separator " / " stands before the segment at `index`. */
export function separatorBefore(segments: readonly PathSegment[], index: number): boolean {
  if (index === 0) return false
  return !(index === 1 && segments[0].label === '/')
}

/** The icon and title at the start of the path bar. */
export function paneIcon(path: string, pane: PaneName): { icon: string; title: string } {
  if (pane === 'remote') return { icon: 'server', title: 'Remote Server' }
  const p = path.replace(/\\/g, '/')
  if (p.toLowerCase().startsWith('//wsl')) {
    const distro = p.slice(2).split('/').filter(Boolean)[1]
    return distro
      ? { icon: distroIconName(distro), title: `WSL: ${distro}` }
      : { icon: 'wsl', title: 'Windows Subsystem for Linux' }
  }
  return { icon: 'laptop', title: 'Local File System' }
}

export function pathPlaceholder(path: string, pane: PaneName): string {
  if (pane === 'remote') return '/var/www/...'
  return path.startsWith('/') ? '/home/...' : 'C:/Users/...'
}
