// Rules of the remote search dialog that need no component: ids, the query record, highlighting.

import type { RemoteSearchMatch } from '@/bridge/commands'

export type { RemoteSearchMatch }

export type SearchType = 'filename' | 'content'

export interface SearchOptions {
  sessionId: string
  basePath: string
  query: string
  searchType: SearchType
  caseSensitive: boolean
  maxDepth: number
}

export const MAX_RESULTS = 200
export const DEPTH_CHOICES = [3, 6, 10] as const

const randomBase36 = (n: number) =>
  Array.from({ length: n }, () => Math.floor(Math.random() * 36).toString(36)).join('')

export const newSearchId = (now = Date.now()) => `srch-${now}-${randomBase36(5)}`

/** The `RemoteSearchQuery` record, keys in the backend's order. */
export function searchQuery(searchId: string, o: SearchOptions) {
  return {
    search_id: searchId,
    session_id: o.sessionId,
    base_path: o.basePath,
    query: o.query.trim(),
    search_type: o.searchType,
    case_sensitive: o.caseSensitive,
    max_depth: o.maxDepth,
    max_results: MAX_RESULTS,
  }
}

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }
export const escapeSearchHtml = (text: string) => text.replace(/[&<>"']/g, (c) => ESCAPES[c])

/** The line as HTML with every occurrence of the query, taken literally, in a highlight mark. */
export function highlightLine(line: string, query: string, caseSensitive: boolean): string {
  if (!query) return escapeSearchHtml(line)
  const pattern = new RegExp(query.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), caseSensitive ? 'g' : 'gi')
  let out = ''
  let last = 0
  for (const m of line.matchAll(pattern)) {
    out += escapeSearchHtml(line.slice(last, m.index)) + `<mark class="search-hit">${escapeSearchHtml(m[0])}</mark>`
    last = m.index + m[0].length
  }
  return out + escapeSearchHtml(line.slice(last))
}

/** The folder that holds a match: the path up to its last "/", the root when that is empty. */
export function matchFolder(path: string): string {
  const at = path.lastIndexOf('/')
  return (at > 0 ? path.slice(0, at) : '') || '/'
}
