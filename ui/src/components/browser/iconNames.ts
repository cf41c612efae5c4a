// Which icon a file, folder or Linux distribution is drawn with. Every name these tables give is in
// the registered collection (the set's own icons plus ours under the same prefix).

export const ICON_PREFIX = 'catppuccin'

type Table = Record<string, readonly string[]>

const FOLDER_TABLE: Table = {
  'folder-src': ['src', 'source', 'sources'],
  'folder-dist': ['dist', 'build', 'out', '.output', 'target'],
  'folder-node': ['node_modules'],
  'folder-git': ['.git'],
  'folder-github': ['.github'],
  'folder-docs': ['docs', 'doc', 'documentation'],
  'folder-config': ['config', 'configs', '.config'],
  'folder-public': ['public', 'static'],
  'folder-assets': ['assets'],
  'folder-components': ['components'],
  'folder-images': ['images', 'img', 'icons'],
  'folder-download': ['download', 'downloads'],
  'folder-database': ['db', 'database'],
  'folder-docker': ['docker', '.docker'],
  'folder-tests': ['tests', 'test', '__tests__', 'spec'],
  'folder-api': ['api', 'apis', 'routes'],
  'folder-server': ['server'],
  'folder-app': ['app'],
  'folder-scripts': ['scripts'],
  'folder-shared': ['shared'],
  'folder-temp': ['temp', 'tmp', 'cache'],
  'folder-vscode': ['.vscode'],
}

const FILE_NAME_TABLE: Table = {
  'package-json': ['package.json', 'package-lock.json'],
  docker: ['dockerfile'],
  'docker-compose': ['docker-compose.yml', 'docker-compose.yaml'],
  'docker-ignore': ['.dockerignore'],
  git: ['.gitignore', '.gitattributes', '.gitmodules'],
  env: ['.env', '.env.local', '.env.development', '.env.production', '.env.example'],
  'typescript-config': ['tsconfig.json'],
  'javascript-config': ['jsconfig.json'],
  markdown: ['readme.md', 'readme'],
  license: ['license', 'license.md', 'license.txt', 'licence'],
  makefile: ['makefile', 'justfile'],
  tailwind: ['tailwind.config.js', 'tailwind.config.ts'],
  vite: ['vite.config.ts', 'vite.config.js'],
  next: ['next.config.js', 'next.config.mjs'],
  nuxt: ['nuxt.config.ts', 'nuxt.config.js'],
  'svelte-config': ['svelte.config.js'],
  cargo: ['cargo.toml'],
  'cargo-lock': ['cargo.lock'],
  editorconfig: ['.editorconfig'],
  text: ['robots.txt'],
  config: ['.prettierrc', '.eslintrc'],
}

const EXTENSION_TABLE: Table = {
  typescript: ['ts'],
  'typescript-react': ['tsx'],
  'typescript-def': ['d.ts'],
  javascript: ['js', 'mjs', 'cjs'],
  'javascript-react': ['jsx'],
  vue: ['vue'],
  svelte: ['svelte'],
  json: ['json', 'jsonc', 'json5'],
  rust: ['rs'],
  python: ['py', 'pyw'],
  'python-compiled': ['pyc'],
  go: ['go'],
  c: ['c', 'h'],
  cpp: ['cpp', 'hpp', 'cc', 'cxx'],
  csharp: ['cs'],
  java: ['java', 'jar', 'class'],
  kotlin: ['kt', 'kts'],
  swift: ['swift'],
  php: ['php'],
  ruby: ['rb'],
  dart: ['dart'],
  lua: ['lua'],
  r: ['r'],
  zig: ['zig'],
  nim: ['nim'],
  elixir: ['ex', 'exs'],
  erlang: ['erl', 'hrl'],
  clojure: ['clj'],
  scala: ['scala'],
  html: ['html', 'htm'],
  css: ['css'],
  sass: ['scss', 'sass'],
  less: ['less'],
  postcss: ['postcss'],
  yaml: ['yaml', 'yml'],
  toml: ['toml'],
  xml: ['xml'],
  database: ['sql', 'sqlite', 'db'],
  config: ['ini', 'conf', 'cfg'],
  markdown: ['md', 'markdown'],
  'markdown-mdx': ['mdx'],
  text: ['txt', 'text'],
  log: ['log'],
  pdf: ['pdf'],
  bash: ['sh', 'bash', 'zsh'],
  powershell: ['ps1', 'psm1'],
  batch: ['bat', 'cmd'],
  svg: ['svg'],
  image: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'ico', 'bmp', 'tiff'],
  video: ['mp4', 'mkv', 'webm', 'avi', 'mov'],
  audio: ['mp3', 'wav', 'ogg', 'flac', 'm4a'],
  zip: ['zip', 'tar', 'gz', 'tgz', 'bz2', 'xz', '7z', 'rar'],
  binary: ['iso', 'bin', 'exe', 'dll', 'so', 'dylib'],
}

function invert(table: Table): ReadonlyMap<string, string> {
  const map = new Map<string, string>()
  for (const [icon, keys] of Object.entries(table)) for (const key of keys) map.set(key, icon)
  return map
}

const BY_FOLDER = invert(FOLDER_TABLE)
const BY_FILE_NAME = invert(FILE_NAME_TABLE)
const BY_EXTENSION = invert(EXTENSION_TABLE)

/** Every icon name the tables can give, without the prefix: what the collection must hold. */
export function iconNamesInTables(): string[] {
  const folders = Object.keys(FOLDER_TABLE).flatMap((icon) => [icon, `${icon}-open`])
  return [...folders, 'folder', 'folder-open', 'file', ...Object.keys(FILE_NAME_TABLE), ...Object.keys(EXTENSION_TABLE)]
}

export function fileIconName(name: string, isDir: boolean, isOpen = false): string {
  const key = name.trim().toLowerCase()
  if (isDir) {
    const icon = BY_FOLDER.get(key)
    if (icon) return `${ICON_PREFIX}:${icon}${isOpen ? '-open' : ''}`
    return `${ICON_PREFIX}:${isOpen ? 'folder-open' : 'folder'}`
  }
  const byName = BY_FILE_NAME.get(key)
  if (byName) return `${ICON_PREFIX}:${byName}`
  if (key.endsWith('.d.ts')) return `${ICON_PREFIX}:typescript-def`
  if (key.endsWith('.tar.gz') || key.endsWith('.tar.bz2') || key.endsWith('.tar.xz')) return `${ICON_PREFIX}:zip`
  const dot = key.lastIndexOf('.')
  if (dot >= 0 && dot < key.length - 1) {
    const byExtension = BY_EXTENSION.get(key.slice(dot + 1))
    if (byExtension) return `${ICON_PREFIX}:${byExtension}`
  }
  return `${ICON_PREFIX}:file`
}

// Tested in order: "ubuntu" must win over a later "mint" or "pop" in the same name.
const DISTROS: readonly [readonly string[], string][] = [
  [['ubuntu'], 'ubuntu'],
  [['debian'], 'debian'],
  [['arch'], 'arch'],
  [['fedora'], 'fedora'],
  [['suse'], 'opensuse'],
  [['alpine'], 'alpine'],
  [['kali'], 'kali'],
  [['gentoo'], 'gentoo'],
  [['nixos', 'nix'], 'nixos'],
  [['manjaro'], 'manjaro'],
  [['void'], 'void'],
  [['rocky'], 'rocky'],
  [['alma'], 'alma'],
  [['centos'], 'centos'],
  [['redhat', 'rhel'], 'redhat'],
  [['mint'], 'mint'],
  [['pop'], 'popos'],
]

export function distroIconName(distro?: string | null): string {
  if (!distro) return 'linux'
  const key = distro.toLowerCase().replace(/[^a-z0-9]/g, '')
  if (key === 'wsl' || key === 'wsllocalhost') return 'wsl'
  for (const [needles, icon] of DISTROS) if (needles.some((n) => key.includes(n))) return icon
  return 'linux'
}

/** Every name `distroIconName` can give. */
export const DISTRO_ICON_NAMES: readonly string[] = ['linux', 'wsl', ...DISTROS.map(([, icon]) => icon)]
