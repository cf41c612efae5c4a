// The pure rules of what a pane shows and acts on: sort order, visible rows, the selection of a
// row click, the back/forward history and the bookmark lists.
import { fileTypeLabel, ownerGroupLabel } from '@/utils/format'
import type { ComparisonRecord } from './directoryComparison'

export type SortColumn = 'name' | 'type' | 'size' | 'modified' | 'permissions' | 'owner'
export type SortOrder = 'asc' | 'desc'
export const SORT_COLUMNS: readonly SortColumn[] = ['name', 'type', 'size', 'modified', 'permissions', 'owner']

export interface ViewEntry {
  name: string
  path: string
  is_dir: boolean
  is_symlink?: boolean
  symlink_target?: string | null
  size?: number
  modified?: number
  permissions?: number
  owner?: string | null
  group?: string | null
}

// Under a C or POSIX locale the engine resolves to its "posix" variant, which orders by code point
// (every capital before every small letter); the language's own collation ignores case as meant.
const collatorLocale = (resolved: string) => resolved.replace(/-u-va-posix$/, '')
const collator = new Intl.Collator(collatorLocale(new Intl.Collator().resolvedOptions().locale), {
  numeric: true,
  sensitivity: 'base',
})
export const compareNames = (a: string, b: string): number => collator.compare(a, b)

function compareBy(column: string, a: ViewEntry, b: ViewEntry): number {
  switch (column) {
    case 'type':
      return compareNames(fileTypeLabel(a), fileTypeLabel(b))
    case 'size':
      return (a.size ?? 0) - (b.size ?? 0)
    case 'modified':
      return (a.modified ?? 0) - (b.modified ?? 0)
    case 'permissions':
      return (a.permissions ?? 0) - (b.permissions ?? 0)
    case 'owner':
      return compareNames(ownerLabel(a), ownerLabel(b))
    default:
      return compareNames(a.name, b.name)
  }
}

// Local entries carry no owner: they sort as empty text.
const ownerLabel = (e: ViewEntry) => (e.owner === undefined && e.group === undefined ? '' : ownerGroupLabel(e))

/** A sorted copy: folders first in both directions, ties by name ascending. */
export function sortEntries<E extends ViewEntry>(entries: readonly E[], column: string, order: SortOrder): E[] {
  const sign = order === 'desc' ? -1 : 1
  return [...entries].sort((a, b) => {
    if (a.is_dir !== b.is_dir) return a.is_dir ? -1 : 1
    const c = compareBy(column, a, b) * sign
    return c !== 0 ? c : compareNames(a.name, b.name)
  })
}

export interface VisibleOptions {
  showHidden: boolean
  filter: string
  sortBy: string
  sortOrder: SortOrder
  /** Set while the comparison hides identical entries: the records of this pane's side. */
  hideIdenticalWith?: ReadonlyMap<string, ComparisonRecord> | null
}

/** Dotfiles dropped unless shown, then sorted: the part that changes only with the listing. */
export function sortedVisible<E extends ViewEntry>(
  entries: readonly E[],
  showHidden: boolean,
  sortBy: string,
  sortOrder: SortOrder,
): E[] {
  return sortEntries(showHidden ? entries : entries.filter((e) => !e.name.startsWith('.')), sortBy, sortOrder)
}

/** The filter text and the comparison's hiding of identical entries; keeps the order. */
export function narrowRows<E extends ViewEntry>(
  rows: readonly E[],
  filter: string,
  hideIdenticalWith?: ReadonlyMap<string, ComparisonRecord> | null,
): E[] {
  const needle = filter.trim().toLowerCase()
  let out = needle ? rows.filter((e) => e.name.toLowerCase().includes(needle)) : rows
  const map = hideIdenticalWith
  if (map)
    out = out.filter((e) => {
      const record = map.get(e.name)
      return !!record && record.status !== 'identical'
    })
  return out as E[]
}

/**
 * A pane's visible rows. Sorting is stable, so narrowing the sorted list gives the rows that
 * sorting the narrowed list would: a keystroke in the filter does not sort a large folder again.
 */
export function visibleEntries<E extends ViewEntry>(entries: readonly E[], o: VisibleOptions): E[] {
  return narrowRows(sortedVisible(entries, o.showHidden, o.sortBy, o.sortOrder), o.filter, o.hideIdenticalWith)
}

export interface Selection {
  paths: ReadonlySet<string>
  lastClicked: number | null
  anchor: number | null
  parentSelected: boolean
}

export const emptySelection = (): Selection => ({
  paths: new Set(),
  lastClicked: null,
  anchor: null,
  parentSelected: false,
})

export interface ClickKeys {
  shiftKey?: boolean
  ctrlKey?: boolean
  metaKey?: boolean
}

/** The selection after a mouse click on visible row `index`. */
export function selectionAfterClick(
  sel: Selection,
  rows: readonly { path: string }[],
  index: number,
  keys: ClickKeys,
): Selection {
  const ctrl = !!(keys.ctrlKey || keys.metaKey)
  const base = { anchor: index, parentSelected: false }
  if (keys.shiftKey && sel.lastClicked !== null) {
    const [from, to] = [Math.min(sel.lastClicked, index), Math.max(sel.lastClicked, index)]
    const range = rows.slice(from, to + 1).map((r) => r.path)
    const paths = new Set(ctrl ? [...sel.paths, ...range] : range)
    return { ...base, paths, lastClicked: sel.lastClicked }
  }
  if (ctrl) {
    const paths = new Set(sel.paths)
    const path = rows[index].path
    if (paths.has(path)) paths.delete(path)
    else paths.add(path)
    return { ...base, paths, lastClicked: index }
  }
  return { ...base, paths: new Set([rows[index].path]), lastClicked: index }
}

export interface History {
  paths: string[]
  index: number
}

/** Records a folder change that did not come from back or forward. */
export function recordInHistory(h: History, path: string): History {
  if (!path) return h
  if (!h.paths.length) return { paths: [path], index: 0 }
  if (h.paths[h.index] === path) return h
  const paths = [...h.paths.slice(0, h.index + 1), path]
  return { paths, index: paths.length - 1 }
}

export const DEFAULT_REMOTE_BOOKMARKS: readonly string[] = ['/', '/var/www', '/etc', '/home']

/** A stored bookmark list: null when absent, undefined when it does not parse (keep the old one). */
export function parseBookmarks(text: string | null): string[] | null | undefined {
  if (text === null) return null
  try {
    const parsed: unknown = JSON.parse(text)
    if (Array.isArray(parsed) && parsed.every((p) => typeof p === 'string')) return parsed
  } catch {
    // falls through
  }
  return undefined
}

export function toggledBookmark(list: readonly string[], path: string): string[] {
  return list.includes(path) ? list.filter((p) => p !== path) : [...list, path]
}

export function readSort(byKey: string, orderKey: string): { sortBy: SortColumn; sortOrder: SortOrder } {
  const by = localStorage.getItem(byKey)
  const order = localStorage.getItem(orderKey)
  return {
    sortBy: SORT_COLUMNS.includes(by as SortColumn) ? (by as SortColumn) : 'name',
    sortOrder: order === 'asc' || order === 'desc' ? order : 'asc',
  }
}
