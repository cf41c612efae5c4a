// Pure pieces of a pane's rows: the git badge, the item count and the density spacing.
import type { CSSProperties } from 'vue'
import type { GitStatus } from '@/composables/useBrowserListing'
import { toSlashes, trimTrailingSlashes } from '@/utils/paths'

/** The events both panes emit (each pane adds its own). */
export const PANE_EVENTS = [
  'select-pane',
  'empty-click',
  'update:showHiddenFiles',
  'update:searchQuery',
  'update:showFilter',
  'sort',
  'toggle-comparison',
  'toggle-filter',
  'filter-esc',
  'focus-first-item',
  'navigate-up',
  'navigate-back',
  'navigate-forward',
  'navigate-to',
  'copy-path',
  'refresh',
  'new-file',
  'new-folder',
  'row-click',
  'row-dblclick',
  'parent-click',
  'close-context-menu',
  'contextmenu',
  'dragstart',
  'dragend',
  'dragover',
  'dragenter',
  'dragleave',
  'drop',
  'folder-dragover',
  'folder-dragleave',
  'folder-drop',
  'parent-folder-dragover',
  'parent-folder-dragleave',
  'parent-folder-drop',
  'toggle-bookmark',
  'switch-source',
] as const

/** The events the table area emits; the panes pass them on unchanged. */
export const TABLE_EVENTS = [
  'sort',
  'row-click',
  'row-dblclick',
  'parent-click',
  'close-context-menu',
  'contextmenu',
  'dragstart',
  'dragend',
  'dragover',
  'dragenter',
  'dragleave',
  'drop',
  'folder-dragover',
  'folder-dragleave',
  'folder-drop',
  'parent-folder-dragover',
  'parent-folder-dragleave',
  'parent-folder-drop',
  'navigate-up',
  'empty-click',
  'refresh',
  'reconnect',
  'permissions',
  'toggle-comparison',
  'clear-filter',
] as const

interface GitEntry {
  name: string
  path: string
  is_dir: boolean
}

/** The git status of a row in the shown side's record, or undefined. */
export function gitStatusOf(record: GitStatus | null | undefined, entry: GitEntry): string | undefined {
  if (!record?.is_repo || !record.files) return undefined
  const files = record.files
  const path = toSlashes(entry.path)
  if (files[path] !== undefined) return files[path]
  if (record.root) {
    const root = trimTrailingSlashes(toSlashes(record.root))
    if (path.startsWith(root + '/')) {
      const rest = path.slice(root.length + 1)
      if (files[rest] !== undefined) return files[rest]
    }
  }
  if (files[entry.name] !== undefined) return files[entry.name]
  if (entry.is_dir) {
    const inside = `/${entry.name}/`
    const lead = `${entry.name}/`
    if (Object.keys(files).some((k) => k.includes(inside) || k.startsWith(lead))) return 'has-changes'
  }
  return undefined
}

export interface GitBadge {
  label: string
  title: string
  color?: string
}

const GIT_BADGES: Record<string, { label: string; color: string }> = {
  modified: { label: 'M', color: '#f59e0b' },
  untracked: { label: 'U', color: '#10b981' },
  staged: { label: 'S', color: '#06b6d4' },
  deleted: { label: 'D', color: '#ef4444' },
  renamed: { label: 'R', color: '#a855f7' },
}

export function gitBadge(status: string): GitBadge {
  const known = GIT_BADGES[status]
  if (known) return { label: known.label, title: `Git: ${status}`, color: known.color }
  return {
    label: '●',
    title: `Git: ${status}`,
    color: status === 'has-changes' ? 'rgba(245, 158, 11, 0.55)' : undefined,
  }
}

export interface ItemCountInput {
  selected: number
  visible: number
  total: number
  /** A filter text is set or the comparison hides identical entries. */
  narrowed: boolean
}

export function itemCountLabel({ selected, visible, total, narrowed }: ItemCountInput): string {
  const chosen = selected > 0 ? `${selected} of ` : ''
  const shown = narrowed ? `${visible} of ${total}` : `${visible}`
  return `(${chosen}${shown} items)`
}

export interface DensityClasses {
  rowPaddingClass: string
  cellPaddingClass: string
}

/** Spacing classes of the first column and the other cells for a row density setting. */
export function densityClasses(density: string | null | undefined): DensityClasses {
  const d = density === 'compact' || density === 'relaxed' ? density : 'normal'
  return { rowPaddingClass: `pane-first-cell--${d}`, cellPaddingClass: `pane-cell--${d}` }
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Emit = (event: any, ...args: any[]) => void

/** Listeners that pass a child's events on as the pane's own, with a few handled otherwise. */
export function forwardEvents(
  emit: Emit,
  names: readonly string[],
  own: Record<string, (...args: unknown[]) => void> = {},
) {
  const out: Record<string, (...args: unknown[]) => void> = {}
  for (const name of names) out[name] = (...args) => emit(name, ...args)
  return { ...out, ...own }
}

export interface RowHighlightInput {
  /** Selected in its pane, or the drop target of a drag. */
  highlighted: boolean
  isLeft: boolean
  /** The row's comparison style while a comparison runs. */
  compareStyle?: CSSProperties
}

/** A row's style: the pane's accent when selected or dropped on, else its comparison tint. */
export function rowHighlightStyle({ highlighted, isLeft, compareStyle }: RowHighlightInput): CSSProperties {
  if (highlighted) {
    const accent = isLeft ? 'var(--color-accent)' : 'var(--color-accent-secondary)'
    return { background: 'var(--color-bg-hover)', borderLeft: `3px solid ${accent}`, color: 'var(--color-text-main)' }
  }
  return { borderLeft: '3px solid transparent', ...compareStyle }
}
