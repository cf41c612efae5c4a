// The program's own 16 x 16 line icons, in the palette of the file-type set, registered under the
// set's prefix. "search" replaces the set's own.

const TEXT = '#cdd6f4'
const MUTED = '#9399b2'
const BLUE = '#89b4fa'
const GREEN = '#a6e3a1'
const RED = '#f38ba8'
const YELLOW = '#f9e2af'
const PEACH = '#fab387'
const TEAL = '#94e2d5'
const MAUVE = '#cba6f7'
const SKY = '#89dceb'

const stroke = (color: string, d: string) =>
  `<path fill="none" stroke="${color}" stroke-linecap="round" stroke-linejoin="round" d="${d}"/>`
const fill = (color: string, d: string) => `<path fill="${color}" d="${d}"/>`

const globe = stroke(
  BLUE,
  'M8 1.5a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13M1.5 8h13M8 1.5c-2.2 2.4-2.2 10.6 0 13M8 1.5c2.2 2.4 2.2 10.6 0 13',
)
const tux =
  stroke(TEXT, 'M8 1.5c-2 0-2.5 2-2.5 4S3 9.5 3 12c0 1.5 2 2.5 5 2.5s5-1 5-2.5c0-2.5-2.5-4.5-2.5-6.5s-.5-4-2.5-4') +
  fill(YELLOW, 'M5.5 13.5h2l-1 1.5zM8.5 13.5h2l-1 1.5z') +
  fill(TEXT, 'M7 4.5h.6v.6H7zM8.4 4.5H9v.6h-.6z')
// A distribution: a ring in its colour around a mark of its own.
const distro = (color: string, mark: string) =>
  stroke(color, 'M8 1.5a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13') + stroke(color, mark)
const page = (color: string) => stroke(color, 'M3.5 1.5h6l3 3v10h-9zM9.5 1.5v3h3')
const folder = (color: string) => stroke(color, 'M1.5 3.5h4.5l1.5 1.5h7v8.5h-13z')

const bodies: Record<string, string> = {
  globe,
  remote: globe,
  server:
    stroke(BLUE, 'M2.5 2.5h11v4.5h-11zM2.5 9h11v4.5h-11z') + fill(GREEN, 'M4.5 4.2h1.2v1.2H4.5zM4.5 10.7h1.2v1.2H4.5z'),
  network: stroke(TEAL, 'M6 1.5h4v3.5H6zM1.5 11h4v3.5h-4zM10.5 11h4v3.5h-4zM8 5v3M3.5 11V8h9v3'),
  connection: stroke(
    GREEN,
    'M5.5 10.5l5-5M4 8.5l-1.5 1.5a2.5 2.5 0 0 0 3.5 3.5L7.5 12M12 7.5l1.5-1.5A2.5 2.5 0 0 0 10 2.5L8.5 4',
  ),
  settings: stroke(
    MUTED,
    'M8 5.5a2.5 2.5 0 1 0 0 5a2.5 2.5 0 1 0 0-5M8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4',
  ),
  disconnect: stroke(
    RED,
    'M4 8.5l-1.5 1.5a2.5 2.5 0 0 0 3.5 3.5L7.5 12M12 7.5l1.5-1.5A2.5 2.5 0 0 0 10 2.5L8.5 4M2 2l12 12',
  ),
  laptop: stroke(BLUE, 'M3 3.5h10v7H3zM1.5 12.5h13'),
  computer: stroke(BLUE, 'M1.5 2.5h13v8.5h-13zM6 14h4M8 11v3'),
  wsl: stroke(SKY, 'M1.5 2.5h13v11h-13zM1.5 5h13M4 8l2 1.5L4 11M7.5 11h3'),
  linux: tux,
  tux,
  ubuntu: distro(PEACH, 'M8 5.5a2.5 2.5 0 1 0 0 5a2.5 2.5 0 1 0 0-5M8 3v2.5M5.8 9.3L3.7 10.5M10.2 9.3l2.1 1.2'),
  debian: distro(RED, 'M9.5 10.5A3 3 0 1 1 10.5 6c.3 1-.5 2-1.5 1.8'),
  arch: distro(BLUE, 'M8 3.5L4 12.5c1.5-1 2.5-1.5 4-1.5s2.5.5 4 1.5z'),
  fedora: distro(BLUE, 'M6.5 12V7a2 2 0 0 1 4 0M5 9h4'),
  opensuse: distro(GREEN, 'M4 9.5c0-2.5 2-4 4.5-4S12 7 12 8.5s-1.5 2-2.5 1.5'),
  alpine: distro(SKY, 'M3.5 11l3-5 2 3 1.5-2 2.5 4z'),
  kali: distro(BLUE, 'M4 5c3 0 5 1.5 6 4l2 1.5M8 7.5l-1 4'),
  gentoo: distro(MAUVE, 'M5 5.5c2-2 6-1 6 1.5S8 10 6 11.5c-.5-2 .5-3.5 2-4'),
  nixos: distro(SKY, 'M6 4l4 8M10 4l-4 8M4 8h8'),
  mint: distro(GREEN, 'M4.5 5v4.5a2 2 0 0 0 2 2h3a2 2 0 0 0 2-2V7M7 7v3M9.5 7v3'),
  manjaro: distro(GREEN, 'M4.5 4.5h3v7h-3zM8.5 4.5h3v3h-3zM8.5 8.5h3v3h-3z'),
  void: distro(GREEN, 'M5 5.5l3 5 3-5'),
  redhat: distro(RED, 'M3.5 9.5c2 1.5 7 1.5 9 0L11 6.5c-.5-1-1.5-1.5-3-1.5s-2.5.5-3 1.5z'),
  rocky: distro(GREEN, 'M3 11l3.5-4 2 2 2-3 2.5 5'),
  alma: distro(PEACH, 'M5 11l3-6.5 3 6.5M6.3 8.5h3.4'),
  centos: distro(MAUVE, 'M8 3.5v9M3.5 8h9M5 5l6 6M11 5l-6 6'),
  popos: distro(TEAL, 'M6.5 12V5h2a2 2 0 0 1 0 4h-2'),
  download: stroke(GREEN, 'M8 2v8.5M4.5 7L8 10.5L11.5 7M2.5 13.5h11'),
  upload: stroke(BLUE, 'M8 10.5V2M4.5 5.5L8 2l3.5 3.5M2.5 13.5h11'),
  rename: stroke(YELLOW, 'M10.5 2.5l3 3-7.5 7.5H3v-3zM9 4l3 3'),
  refresh: stroke(TEAL, 'M13 8a5 5 0 1 1-1.5-3.5M13 2.5v3h-3'),
  delete: stroke(RED, 'M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.7 9h5.6l.7-9M4 8l8 0'),
  trash: stroke(RED, 'M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.7 9h5.6l.7-9M6.8 7v4M9.2 7v4'),
  'select-all': stroke(BLUE, 'M2.5 2.5h11v11h-11zM5 8l2 2 4-4'),
  copy: stroke(TEXT, 'M5.5 5.5h8v8h-8zM10.5 5.5v-3h-8v8h3'),
  bookmark: stroke(YELLOW, 'M4 2h8v12l-4-3-4 3z'),
  'bookmark-filled': fill(YELLOW, 'M4 2h8v12l-4-3-4 3z'),
  terminal: stroke(GREEN, 'M1.5 2.5h13v11h-13zM4 6l2.5 2L4 10M8 10.5h4'),
  search: stroke(TEXT, 'M7 2.5a4.5 4.5 0 1 0 0 9a4.5 4.5 0 1 0 0-9M10.3 10.3l3.7 3.7'),
  compare: stroke(MAUVE, 'M2 2.5h5v11H2zM9 2.5h5v11H9zM4.5 6h.01M11.5 10h.01'),
  'new-file': page(TEXT) + stroke(GREEN, 'M8 8v4M6 10h4'),
  'new-folder': folder(YELLOW) + stroke(GREEN, 'M8 7v4.5M5.8 9.2h4.4'),
  eye: stroke(TEXT, 'M1.5 8S4 3.5 8 3.5 14.5 8 14.5 8 12 12.5 8 12.5 1.5 8 1.5 8M8 6a2 2 0 1 0 0 4a2 2 0 1 0 0-4'),
  code: stroke(BLUE, 'M5 4.5L1.5 8 5 11.5M11 4.5L14.5 8 11 11.5M9.5 2.5l-3 11'),
  shield: stroke(GREEN, 'M8 1.5l5.5 2v4c0 3.5-2.5 6-5.5 7-3-1-5.5-3.5-5.5-7v-4zM5.5 8l2 2 3-3.5'),
  package: stroke(PEACH, 'M8 1.5l6 3v7l-6 3-6-3v-7zM2 4.5l6 3 6-3M8 7.5v7M5 3l6 3'),
  sync: stroke(TEAL, 'M2.5 6.5A5.5 5.5 0 0 1 12.5 4.5M13 2v3h-3M13.5 9.5A5.5 5.5 0 0 1 3.5 11.5M3 14v-3h3'),
}

export const OWN_ICON_NAMES: readonly string[] = Object.keys(bodies)

export const ownIconSet = {
  prefix: 'catppuccin',
  width: 16,
  height: 16,
  icons: Object.fromEntries(Object.entries(bodies).map(([name, body]) => [name, { body }])),
}
