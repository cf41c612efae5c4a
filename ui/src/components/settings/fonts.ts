// The font pickers' rules: which family a CSS font list names, what choosing a family stores, and
// how the installed fonts are grouped for each picker.
import type { SystemFont } from '@/stores/settings'

export type FontPickerKind = 'terminal' | 'browser'

export interface FontPreset {
  label: string
  fontList: string
}

export interface FontGroup {
  title: string
  fonts: SystemFont[]
}

export const TERMINAL_FONT_PRESETS: readonly FontPreset[] = [
  { label: 'JetBrains Mono', fontList: '"JetBrains Mono", ui-monospace, monospace' },
  { label: 'Fira Code', fontList: '"Fira Code", ui-monospace, monospace' },
  { label: 'Cascadia Code / Consolas', fontList: '"Cascadia Code", Consolas, ui-monospace, monospace' },
  { label: 'Consolas', fontList: 'Consolas, "Lucida Console", monospace' },
  { label: 'Menlo / Monaco', fontList: 'Menlo, Monaco, "Courier New", monospace' },
  { label: 'System Monospace', fontList: 'ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, monospace' },
  { label: 'Courier New', fontList: '"Courier New", Courier, monospace' },
]

export const BROWSER_FONT_PRESETS: readonly FontPreset[] = [
  {
    label: 'Inter (Modern Sans)',
    fontList: 'Inter, system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif',
  },
  { label: 'System UI', fontList: 'system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif' },
  { label: 'JetBrains Mono (Monospace)', fontList: '"JetBrains Mono", ui-monospace, monospace' },
  { label: 'Fira Code (Monospace)', fontList: '"Fira Code", ui-monospace, monospace' },
  { label: 'Segoe UI', fontList: '"Segoe UI", Tahoma, Geneva, Verdana, sans-serif' },
  { label: 'Roboto', fontList: 'Roboto, -apple-system, BlinkMacSystemFont, sans-serif' },
]

const RECOMMENDED_UI_WORDS = [
  'inter',
  'segoe ui',
  'system-ui',
  'roboto',
  'arial',
  'helvetica',
  'sf pro',
  'cantarell',
  'ubuntu',
  'noto sans',
  'calibri',
]

/** Above this many installed fonts the picker offers a search field. */
export const FONT_SEARCH_THRESHOLD = 15

/** The first family of a CSS font list, without one pair of surrounding quotes. */
export function familyName(fontList: string): string {
  let first = (fontList ?? '').split(',')[0].trim()
  if (first.startsWith('"') || first.startsWith("'")) first = first.slice(1)
  if (first.endsWith('"') || first.endsWith("'")) first = first.slice(0, -1)
  return first.trim()
}

const sameName = (a: string, b: string) => a.toLowerCase() === b.toLowerCase()

/** The font list stored when the user chooses `family`; empty for an empty choice. */
export function fontListFor(kind: FontPickerKind, family: string, installed: readonly SystemFont[]): string {
  if (!family) return ''
  const font = installed.find((f) => f.name === family) ?? installed.find((f) => sameName(f.name, family))
  const monospace = font ? font.is_monospace : kind === 'terminal'
  const name = family.includes(' ') ? `"${family}"` : family
  return `${name}, ${monospace ? 'monospace' : 'sans-serif'}`
}

/** The family shown as " Current: ..." because no installed font carries it, or none. */
export function currentOnlyFamily(fontList: string, installed: readonly SystemFont[]): string | null {
  const family = familyName(fontList)
  return family && !installed.some((f) => sameName(f.name, family)) ? family : null
}

export function fontGroups(kind: FontPickerKind, installed: readonly SystemFont[], search = ''): FontGroup[] {
  const needle = search.trim().toLowerCase()
  const fonts = needle ? installed.filter((f) => f.name.toLowerCase().includes(needle)) : [...installed]
  const groups: [string, SystemFont[]][] = []
  if (kind === 'terminal') {
    groups.push(['Monospace & Coding Fonts', fonts.filter((f) => f.is_monospace)])
    groups.push(['All Other System Fonts', fonts.filter((f) => !f.is_monospace)])
  } else {
    const recommended = (f: SystemFont) =>
      !f.is_monospace && RECOMMENDED_UI_WORDS.some((w) => f.name.toLowerCase().includes(w))
    groups.push(['Recommended UI Fonts', fonts.filter(recommended)])
    groups.push(['Monospace Fonts', fonts.filter((f) => f.is_monospace)])
    groups.push(['All Other Fonts', fonts.filter((f) => !f.is_monospace && !recommended(f))])
  }
  return groups
    .filter(([, list]) => list.length)
    .map(([title, list]) => ({ title: `${title} (${list.length})`, fonts: list }))
}
