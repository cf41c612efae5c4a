// The permission bits of the permissions dialog: nine flags, their octal and symbolic texts.

/** Owner, group, others; each read, write, execute. */
export type PermissionFlags = [boolean, boolean, boolean, boolean, boolean, boolean, boolean, boolean, boolean]

const digitOf = (r: boolean, w: boolean, x: boolean) => (r ? 4 : 0) + (w ? 2 : 0) + (x ? 1 : 0)

export function octalDigits(f: PermissionFlags): string {
  return `${digitOf(f[0], f[1], f[2])}${digitOf(f[3], f[4], f[5])}${digitOf(f[6], f[7], f[8])}`
}

export function symbolicText(f: PermissionFlags, isDir: boolean): string {
  const letters = ['r', 'w', 'x']
  return (isDir ? 'd' : '-') + f.map((on, i) => (on ? letters[i % 3] : '-')).join('')
}

/** The flags of a typed text: one leading "0" may precede exactly three octal digits; else null. */
export function parsePermissionText(text: string): PermissionFlags | null {
  const digits = text.startsWith('0') ? text.slice(1) : text
  if (!/^[0-7]{3}$/.test(digits)) return null
  return [...digits].flatMap((d) => {
    const n = Number(d)
    return [(n & 4) !== 0, (n & 2) !== 0, (n & 1) !== 0]
  }) as PermissionFlags
}

/** The three digits a dialog opens with: the entry's low nine bits, or the usual mode when it has none. */
export function initialPermissionDigits(permissions: number | null | undefined, isDir: boolean): string {
  const mode = permissions ? permissions & 0o777 : isDir ? 0o755 : 0o644
  return mode.toString(8).padStart(3, '0')
}
