// Colour themes: the built-in palettes, the light/dark rule, and how a theme reaches the page.

export const UI_COLOR_KEYS = [
  'bgApp',
  'bgHeader',
  'bgCard',
  'bgPane',
  'bgHover',
  'border',
  'borderActive',
  'textMain',
  'textMuted',
  'accent',
  'accentHover',
  'accentSecondary',
] as const
export const TERMINAL_COLOR_KEYS = [
  'background',
  'foreground',
  'cursor',
  'cursorAccent',
  'selectionBackground',
  'selectionForeground',
  'black',
  'red',
  'green',
  'yellow',
  'blue',
  'magenta',
  'cyan',
  'white',
  'brightBlack',
  'brightRed',
  'brightGreen',
  'brightYellow',
  'brightBlue',
  'brightMagenta',
  'brightCyan',
  'brightWhite',
] as const

export type UiColors = Record<(typeof UI_COLOR_KEYS)[number], string>
export type TerminalColors = Record<(typeof TERMINAL_COLOR_KEYS)[number], string>

export interface ThemeDefinition {
  id: string
  name: string
  description: string
  author: string
  isLight?: boolean
  isCustom?: boolean
  ui: UiColors
  terminal: TerminalColors
}

export const BUILT_IN_THEMES: readonly ThemeDefinition[] = Object.freeze([
  {
    id: 'default',
    name: 'Quillora Cyber Navy (Default)',
    description: 'Default deep cyber-navy aesthetic with high-contrast cyan and emerald highlights.',
    author: 'Quillora',
    ui: {
      bgApp: '#0b0f19',
      bgHeader: '#090d16',
      bgCard: '#0e1526',
      bgPane: '#090d16',
      bgHover: '#1e293b',
      border: '#1e293b',
      borderActive: '#06b6d4',
      textMain: '#f8fafc',
      textMuted: '#94a3b8',
      accent: '#06b6d4',
      accentHover: '#0891b2',
      accentSecondary: '#10b981',
    },
    terminal: {
      background: '#090d16',
      foreground: '#e2e8f0',
      cursor: '#38bdf8',
      cursorAccent: '#090d16',
      selectionBackground: '#1e293b',
      selectionForeground: '#ffffff',
      black: '#0f172a',
      red: '#f87171',
      green: '#4ade80',
      yellow: '#facc15',
      blue: '#60a5fa',
      magenta: '#c084fc',
      cyan: '#38bdf8',
      white: '#f1f5f9',
      brightBlack: '#64748b',
      brightRed: '#ef4444',
      brightGreen: '#22c55e',
      brightYellow: '#eab308',
      brightBlue: '#3b82f6',
      brightMagenta: '#a855f7',
      brightCyan: '#06b6d4',
      brightWhite: '#ffffff',
    },
  },
  {
    id: 'tokyo-night',
    name: 'Tokyo Night',
    description: 'A clean, dark Tokyo theme celebrating the lights of downtown Shibuya at night.',
    author: 'Community',
    ui: {
      bgApp: '#1a1b26',
      bgHeader: '#16161e',
      bgCard: '#1f2335',
      bgPane: '#16161e',
      bgHover: '#292e42',
      border: '#292e42',
      borderActive: '#7aa2f7',
      textMain: '#c0caf5',
      textMuted: '#787c99',
      accent: '#7aa2f7',
      accentHover: '#89ddff',
      accentSecondary: '#9ece6a',
    },
    terminal: {
      background: '#1a1b26',
      foreground: '#c0caf5',
      cursor: '#c0caf5',
      cursorAccent: '#1a1b26',
      selectionBackground: '#33467c',
      selectionForeground: '#c0caf5',
      black: '#15161e',
      red: '#f7768e',
      green: '#9ece6a',
      yellow: '#e0af68',
      blue: '#7aa2f7',
      magenta: '#bb9af7',
      cyan: '#7dcfff',
      white: '#a9b1d6',
      brightBlack: '#414868',
      brightRed: '#f7768e',
      brightGreen: '#9ece6a',
      brightYellow: '#e0af68',
      brightBlue: '#7aa2f7',
      brightMagenta: '#bb9af7',
      brightCyan: '#7dcfff',
      brightWhite: '#c0caf5',
    },
  },
  {
    id: 'dracula',
    name: 'Dracula',
    description: 'The famous dark theme for vampires with vivid violet, pink, and cyan highlights.',
    author: 'Community',
    ui: {
      bgApp: '#282a36',
      bgHeader: '#21222c',
      bgCard: '#343746',
      bgPane: '#21222c',
      bgHover: '#44475a',
      border: '#44475a',
      borderActive: '#bd93f9',
      textMain: '#f8f8f2',
      textMuted: '#6272a4',
      accent: '#bd93f9',
      accentHover: '#ff79c6',
      accentSecondary: '#50fa7b',
    },
    terminal: {
      background: '#282a36',
      foreground: '#f8f8f2',
      cursor: '#f8f8f2',
      cursorAccent: '#282a36',
      selectionBackground: '#44475a',
      selectionForeground: '#ffffff',
      black: '#21222c',
      red: '#ff5555',
      green: '#50fa7b',
      yellow: '#f1fa8c',
      blue: '#bd93f9',
      magenta: '#ff79c6',
      cyan: '#8be9fd',
      white: '#f8f8f2',
      brightBlack: '#6272a4',
      brightRed: '#ff6e6e',
      brightGreen: '#69ff94',
      brightYellow: '#ffffa5',
      brightBlue: '#d6acff',
      brightMagenta: '#ff92df',
      brightCyan: '#a4ffff',
      brightWhite: '#ffffff',
    },
  },
  {
    id: 'catppuccin-mocha',
    name: 'Catppuccin Mocha',
    description: 'Soothing warm pastel dark theme with lavender, rosewater, and sapphire tones.',
    author: 'Catppuccin Org',
    ui: {
      bgApp: '#1e1e2e',
      bgHeader: '#181825',
      bgCard: '#24273a',
      bgPane: '#181825',
      bgHover: '#313244',
      border: '#313244',
      borderActive: '#cba6f7',
      textMain: '#cdd6f4',
      textMuted: '#9399b2',
      accent: '#cba6f7',
      accentHover: '#f5c2e7',
      accentSecondary: '#a6e3a1',
    },
    terminal: {
      background: '#1e1e2e',
      foreground: '#cdd6f4',
      cursor: '#f5e0dc',
      cursorAccent: '#1e1e2e',
      selectionBackground: '#45475a',
      selectionForeground: '#cdd6f4',
      black: '#45475a',
      red: '#f38ba8',
      green: '#a6e3a1',
      yellow: '#f9e2af',
      blue: '#89b4fa',
      magenta: '#cba6f7',
      cyan: '#94e2d5',
      white: '#bac2de',
      brightBlack: '#585b70',
      brightRed: '#f38ba8',
      brightGreen: '#a6e3a1',
      brightYellow: '#f9e2af',
      brightBlue: '#89b4fa',
      brightMagenta: '#cba6f7',
      brightCyan: '#94e2d5',
      brightWhite: '#a6adc8',
    },
  },
  {
    id: 'catppuccin-latte',
    name: 'Catppuccin Latte',
    description: 'Soothing warm pastel light theme with soft latte, cream, lavender, and sapphire tones.',
    author: 'Catppuccin Org',
    isLight: true,
    ui: {
      bgApp: '#eff1f5',
      bgHeader: '#e6e9ef',
      bgCard: '#ffffff',
      bgPane: '#e6e9ef',
      bgHover: '#ccd0da',
      border: '#bcc0cc',
      borderActive: '#1e66f5',
      textMain: '#4c4f69',
      textMuted: '#6c6f85',
      accent: '#1e66f5',
      accentHover: '#7287fd',
      accentSecondary: '#40a02b',
    },
    terminal: {
      background: '#eff1f5',
      foreground: '#4c4f69',
      cursor: '#dc8a78',
      cursorAccent: '#eff1f5',
      selectionBackground: '#bcc0cc66',
      selectionForeground: '#4c4f69',
      black: '#5c5f77',
      red: '#d20f39',
      green: '#40a02b',
      yellow: '#df8e1d',
      blue: '#1e66f5',
      magenta: '#ea76cb',
      cyan: '#179299',
      white: '#acb0be',
      brightBlack: '#6c6f85',
      brightRed: '#e64553',
      brightGreen: '#40a02b',
      brightYellow: '#fe640b',
      brightBlue: '#04a5e5',
      brightMagenta: '#8839ef',
      brightCyan: '#209fb5',
      brightWhite: '#4c4f69',
    },
  },
  {
    id: 'nord',
    name: 'Nord',
    description: 'An arctic, north-bluish clean and elegant color palette.',
    author: 'Arctic Ice Studio',
    ui: {
      bgApp: '#2e3440',
      bgHeader: '#242933',
      bgCard: '#3b4252',
      bgPane: '#242933',
      bgHover: '#434c5e',
      border: '#434c5e',
      borderActive: '#88c0d0',
      textMain: '#eceff4',
      textMuted: '#d8dee9',
      accent: '#88c0d0',
      accentHover: '#81a1c1',
      accentSecondary: '#a3be8c',
    },
    terminal: {
      background: '#2e3440',
      foreground: '#d8dee9',
      cursor: '#d8dee9',
      cursorAccent: '#2e3440',
      selectionBackground: '#434c5e',
      selectionForeground: '#eceff4',
      black: '#3b4252',
      red: '#bf616a',
      green: '#a3be8c',
      yellow: '#ebcb8b',
      blue: '#81a1c1',
      magenta: '#b48ead',
      cyan: '#88c0d0',
      white: '#e5e9f0',
      brightBlack: '#4c566a',
      brightRed: '#bf616a',
      brightGreen: '#a3be8c',
      brightYellow: '#ebcb8b',
      brightBlue: '#81a1c1',
      brightMagenta: '#b48ead',
      brightCyan: '#8fbcbb',
      brightWhite: '#eceff4',
    },
  },
  {
    id: 'one-dark',
    name: 'One Dark Pro',
    description: "Atom's iconic dark theme with balanced tones and crisp syntax colors.",
    author: 'Community',
    ui: {
      bgApp: '#21252b',
      bgHeader: '#1d2026',
      bgCard: '#282c34',
      bgPane: '#1d2026',
      bgHover: '#2f3542',
      border: '#353b45',
      borderActive: '#61afef',
      textMain: '#abb2bf',
      textMuted: '#5c6370',
      accent: '#61afef',
      accentHover: '#528bff',
      accentSecondary: '#98c379',
    },
    terminal: {
      background: '#282c34',
      foreground: '#abb2bf',
      cursor: '#528bff',
      cursorAccent: '#282c34',
      selectionBackground: '#3e4451',
      selectionForeground: '#abb2bf',
      black: '#282c34',
      red: '#e06c75',
      green: '#98c379',
      yellow: '#e5c07b',
      blue: '#61afef',
      magenta: '#c678dd',
      cyan: '#56b6c2',
      white: '#abb2bf',
      brightBlack: '#5c6370',
      brightRed: '#e06c75',
      brightGreen: '#98c379',
      brightYellow: '#e5c07b',
      brightBlue: '#61afef',
      brightMagenta: '#c678dd',
      brightCyan: '#56b6c2',
      brightWhite: '#ffffff',
    },
  },
  {
    id: 'monokai-pro',
    name: 'Monokai Pro',
    description: 'Professional dark palette with distinct chromatic filters and refined contrast.',
    author: 'Monokai',
    ui: {
      bgApp: '#2d2a2e',
      bgHeader: '#221f22',
      bgCard: '#363337',
      bgPane: '#221f22',
      bgHover: '#403e41',
      border: '#403e41',
      borderActive: '#ffd866',
      textMain: '#fcfcfa',
      textMuted: '#939293',
      accent: '#ffd866',
      accentHover: '#ff6188',
      accentSecondary: '#a9dc76',
    },
    terminal: {
      background: '#2d2a2e',
      foreground: '#fcfcfa',
      cursor: '#ffd866',
      cursorAccent: '#2d2a2e',
      selectionBackground: '#403e41',
      selectionForeground: '#ffffff',
      black: '#221f22',
      red: '#ff6188',
      green: '#a9dc76',
      yellow: '#ffd866',
      blue: '#fc9867',
      magenta: '#ab9df2',
      cyan: '#78dce8',
      white: '#fcfcfa',
      brightBlack: '#727072',
      brightRed: '#ff6188',
      brightGreen: '#a9dc76',
      brightYellow: '#ffd866',
      brightBlue: '#fc9867',
      brightMagenta: '#ab9df2',
      brightCyan: '#78dce8',
      brightWhite: '#ffffff',
    },
  },
  {
    id: 'github-dark',
    name: 'GitHub Dark',
    description: "GitHub's official dark mode with deep navy surfaces and vibrant blue accents.",
    author: 'GitHub',
    ui: {
      bgApp: '#0d1117',
      bgHeader: '#010409',
      bgCard: '#161b22',
      bgPane: '#010409',
      bgHover: '#21262d',
      border: '#30363d',
      borderActive: '#58a6ff',
      textMain: '#c9d1d9',
      textMuted: '#8b949e',
      accent: '#58a6ff',
      accentHover: '#79c0ff',
      accentSecondary: '#3fb950',
    },
    terminal: {
      background: '#0d1117',
      foreground: '#c9d1d9',
      cursor: '#58a6ff',
      cursorAccent: '#0d1117',
      selectionBackground: '#1f6feb44',
      selectionForeground: '#ffffff',
      black: '#484f58',
      red: '#ff7b72',
      green: '#3fb950',
      yellow: '#d29922',
      blue: '#58a6ff',
      magenta: '#bc8cff',
      cyan: '#39c5cf',
      white: '#b1bac4',
      brightBlack: '#6e7681',
      brightRed: '#ffa198',
      brightGreen: '#56d364',
      brightYellow: '#e3b341',
      brightBlue: '#79c0ff',
      brightMagenta: '#d2a8ff',
      brightCyan: '#56d4dd',
      brightWhite: '#f0f6fc',
    },
  },
  {
    id: 'github-light',
    name: 'GitHub Light',
    description: "GitHub's clean, high-contrast light theme with crisp white surfaces and classic blue accents.",
    author: 'GitHub',
    isLight: true,
    ui: {
      bgApp: '#ffffff',
      bgHeader: '#f6f8fa',
      bgCard: '#ffffff',
      bgPane: '#f6f8fa',
      bgHover: '#eaeef2',
      border: '#d0d7de',
      borderActive: '#0969da',
      textMain: '#1f2328',
      textMuted: '#656d76',
      accent: '#0969da',
      accentHover: '#0550ae',
      accentSecondary: '#1a7f37',
    },
    terminal: {
      background: '#ffffff',
      foreground: '#24292f',
      cursor: '#0969da',
      cursorAccent: '#ffffff',
      selectionBackground: '#b6e3ff88',
      selectionForeground: '#1f2328',
      black: '#24292f',
      red: '#cf222e',
      green: '#116329',
      yellow: '#4d2d00',
      blue: '#0969da',
      magenta: '#8250df',
      cyan: '#1b7c83',
      white: '#6e7781',
      brightBlack: '#57606a',
      brightRed: '#a40e26',
      brightGreen: '#1a7f37',
      brightYellow: '#633c01',
      brightBlue: '#218bff',
      brightMagenta: '#a475f9',
      brightCyan: '#3192aa',
      brightWhite: '#8c959f',
    },
  },
])

export function isLightTheme(theme: ThemeDefinition | null | undefined): boolean {
  if (!theme) return false
  if (typeof theme.isLight === 'boolean') return theme.isLight
  const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(theme.ui?.bgApp ?? '')
  if (!hex) return false
  const [r, g, b] = hex.slice(1).map((h) => parseInt(h, 16))
  return (r * 299 + g * 587 + b * 114) / 1000 >= 128
}

export function applyThemeToDom(theme: ThemeDefinition): void {
  const root = document.documentElement
  const light = isLightTheme(theme)
  root.classList.toggle('dark', !light)
  root.classList.toggle('light', light)
  root.style.colorScheme = light ? 'light' : 'dark'
  const { ui, terminal } = theme
  const fallback = (lightColor: string, darkColor: string) => (light ? lightColor : darkColor)
  const properties: Record<string, string> = {
    '--color-bg-app': ui.bgApp,
    '--color-bg-header': ui.bgHeader,
    '--color-bg-card': ui.bgCard,
    '--color-bg-pane': ui.bgPane,
    '--color-bg-hover': ui.bgHover,
    '--color-border': ui.border,
    '--color-border-active': ui.borderActive,
    '--color-text-main': ui.textMain,
    '--color-text-muted': ui.textMuted,
    '--color-accent': ui.accent,
    '--color-accent-hover': ui.accentHover,
    '--color-accent-secondary': ui.accentSecondary,
    '--color-terminal-bg': terminal.background,
    '--color-terminal-fg': terminal.foreground,
    '--color-danger': terminal.red || fallback('#d20f39', '#f38ba8'),
    '--color-success': terminal.green || fallback('#40a02b', '#a6e3a1'),
    '--color-warning': terminal.yellow || fallback('#df8e1d', '#f9e2af'),
    '--color-info': terminal.blue || ui.accent || fallback('#1e66f5', '#89b4fa'),
  }
  for (const [name, value] of Object.entries(properties)) root.style.setProperty(name, value)
}

export type ThemeImport =
  { success: true; message: string; theme: ThemeDefinition } | { success: false; message: string }

const REQUIRED_UI = ['bgApp', 'bgHeader', 'bgCard', 'bgPane', 'border', 'textMain', 'accent'] as const
const REQUIRED_TERMINAL = ['background', 'foreground', 'cursor'] as const

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v)
const text = (v: unknown): string | undefined => (typeof v === 'string' && v ? v : undefined)

function themeSlug(source: string): string {
  return source
    .toLowerCase()
    .replace(/[^a-z0-9_-]/g, '-')
    .replace(/-+/g, '-')
    .slice(0, 32)
}

// Validates a theme file and builds the record kept for it; unknown fields are dropped.
export function parseThemeJson(json: string): ThemeImport {
  try {
    const data: unknown = JSON.parse(json)
    if (!isRecord(data)) return { success: false, message: 'JSON content must be an object' }
    const name = text(data.name)
    if (!name) return { success: false, message: 'Theme must have a "name" string' }
    const ui = data.ui
    if (!isRecord(ui)) return { success: false, message: 'Theme must have a "ui" color object' }
    for (const key of REQUIRED_UI) {
      if (!text(ui[key])) return { success: false, message: `Theme ui is missing required color: "${key}"` }
    }
    const terminal = data.terminal
    if (!isRecord(terminal)) return { success: false, message: 'Theme must have a "terminal" color object' }
    for (const key of REQUIRED_TERMINAL) {
      if (!text(terminal[key])) return { success: false, message: `Theme terminal is missing required color: "${key}"` }
    }
    const u = (key: string, fallback: string) => text(ui[key]) ?? fallback
    const t = (key: string, fallback: string) => text(terminal[key]) ?? fallback
    const accent = u('accent', '')
    const bgPane = u('bgPane', '')
    const theme: ThemeDefinition = {
      id: `custom-${themeSlug(text(data.id) ?? name)}`,
      name,
      description: text(data.description) ?? 'Custom imported JSON theme',
      author: text(data.author) ?? 'User',
      isCustom: true,
      ui: {
        bgApp: u('bgApp', ''),
        bgHeader: u('bgHeader', ''),
        bgCard: u('bgCard', ''),
        bgPane,
        bgHover: u('bgHover', '#293548'),
        border: u('border', ''),
        borderActive: u('borderActive', accent),
        textMain: u('textMain', ''),
        textMuted: u('textMuted', '#94a3b8'),
        accent,
        accentHover: u('accentHover', accent),
        accentSecondary: u('accentSecondary', '#10b981'),
      },
      terminal: {
        background: t('background', ''),
        foreground: t('foreground', ''),
        cursor: t('cursor', ''),
        cursorAccent: t('cursorAccent', bgPane),
        selectionBackground: t('selectionBackground', '#334155'),
        selectionForeground: t('selectionForeground', '#ffffff'),
        black: t('black', '#0f172a'),
        red: t('red', '#ef4444'),
        green: t('green', '#22c55e'),
        yellow: t('yellow', '#eab308'),
        blue: t('blue', '#3b82f6'),
        magenta: t('magenta', '#a855f7'),
        cyan: t('cyan', '#06b6d4'),
        white: t('white', '#f8fafc'),
        brightBlack: t('brightBlack', '#64748b'),
        brightRed: t('brightRed', '#f87171'),
        brightGreen: t('brightGreen', '#4ade80'),
        brightYellow: t('brightYellow', '#facc15'),
        brightBlue: t('brightBlue', '#60a5fa'),
        brightMagenta: t('brightMagenta', '#c084fc'),
        brightCyan: t('brightCyan', '#38bdf8'),
        brightWhite: t('brightWhite', '#ffffff'),
      },
    }
    return { success: true, message: `Theme "${name}" loaded successfully!`, theme }
  } catch (error) {
    return {
      success: false,
      message: `Failed to parse JSON: ${error instanceof Error ? error.message : String(error)}`,
    }
  }
}

export function themeExportJson(theme: ThemeDefinition): string {
  const { id, name, description, author, ui, terminal } = theme
  return JSON.stringify({ id, name, description: description || '', author: author || '', ui, terminal }, null, 2)
}

export const themeFileName = (theme: ThemeDefinition) => `quillora-theme-${theme.id}.json`
