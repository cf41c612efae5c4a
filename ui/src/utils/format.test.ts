import { describe, expect, it } from 'vitest'
import {
  fileTypeLabel,
  formatDate,
  formatPermissions,
  formatSize,
  isArchiveName,
  octalPermissions,
  ownerGroupLabel,
  splitMatch,
} from './format'

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [undefined, '0 B'],
    [null, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1 MB'],
    [1.25 * 1024 ** 3, '1.3 GB'],
    [1024 ** 4, '1 TB'],
    [2048 * 1024 ** 4, '2048 TB'],
  ])('%s bytes -> %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text)
  })
})

describe('formatDate', () => {
  it.each([0, undefined, null])('%s -> "-"', (seconds) => {
    expect(formatDate(seconds)).toBe('-')
  })

  it('shows a real date with its year left out', () => {
    const text = formatDate(Date.UTC(2024, 2, 15, 12) / 1000)
    expect(text).not.toBe('-')
    expect(text).not.toContain('2024')
  })
})

describe('fileTypeLabel', () => {
  it.each([
    [{ name: 'src', is_dir: true }, 'Folder'],
    [{ name: 'a.txt', is_dir: true, is_symlink: true }, 'Folder'],
    [{ name: 'link.txt', is_symlink: true }, 'Symlink'],
    [{ name: 'Dockerfile' }, 'Dockerfile'],
    [{ name: 'Makefile' }, 'Makefile'],
    [{ name: 'LICENCE' }, 'License'],
    [{ name: 'license' }, 'License'],
    [{ name: 'README' }, 'Readme'],
    [{ name: 'README.txt' }, 'Readme'],
    [{ name: 'readmefirst' }, 'File'],
    [{ name: 'archive.TAR.GZ' }, 'TAR.GZ Archive'],
    [{ name: 'x.tar.bz2' }, 'TAR.BZ2 Archive'],
    [{ name: '.gitignore' }, 'GITIGNORE File'],
    [{ name: '.env' }, 'ENV File'],
    [{ name: 'data.xyz' }, 'XYZ File'],
    [{ name: 'noext' }, 'File'],
    [{ name: 'photo.JPEG' }, 'JPEG Image'],
    [{ name: 'main.cpp' }, 'C++ Source'],
    [{ name: 'a.b.json' }, 'JSON'],
    [{ name: 'x.gz' }, 'GZ Archive'],
  ])('%o -> %s', (entry, label) => {
    expect(fileTypeLabel(entry)).toBe(label)
  })
})

describe('formatPermissions', () => {
  it.each([
    [undefined, true, false, 'drwxr-xr-x'],
    [undefined, false, true, 'lrwxrwxrwx'],
    [undefined, false, false, '-rw-r--r--'],
    [0, true, false, 'drwxr-xr-x'],
    [0o100644, false, false, '-rw-r--r--'],
    [0o4755, false, false, '-rwsr-xr-x'],
    [0o4644, false, false, '-rwSr--r--'],
    [0o1777, true, false, 'drwxrwxrwt'],
    [0o1776, true, false, 'drwxrwxrwT'],
    [0o2644, false, false, '-rw-r-Sr--'],
    [0o2755, false, false, '-rwxr-sr-x'],
    [0o777, true, true, 'drwxrwxrwx'],
    [0o777, false, true, 'lrwxrwxrwx'],
    [0o7000, false, false, '---S--S--T'],
  ])('%o dir=%s link=%s -> %s', (mode, isDir, isLink, text) => {
    expect(formatPermissions(mode, isDir, isLink)).toBe(text)
  })
})

describe('octalPermissions', () => {
  it.each([
    [0o100644, false, '0644'],
    [0o40755, true, '0755'],
    [0o7, false, '07'],
    [0o4755, false, '0755'],
    [undefined, true, '0755'],
    [undefined, false, '0644'],
    [0, false, '0644'],
  ])('%o dir=%s -> %s', (mode, isDir, text) => {
    expect(octalPermissions(mode, isDir)).toBe(text)
  })
})

describe('ownerGroupLabel', () => {
  it.each([
    [{ name: 'a', owner: 'root', group: 'wheel' }, 'root / wheel'],
    [{ name: 'a', owner: 'root', group: null }, 'root'],
    [{ name: 'a', group: 'staff' }, 'staff'],
    [{ name: 'a', owner: '', group: '' }, '-'],
    [{ name: 'a' }, '-'],
  ])('%o -> %s', (entry, text) => {
    expect(ownerGroupLabel(entry)).toBe(text)
  })
})

describe('splitMatch', () => {
  it.each([
    ['Report.PDF', 'pdf', { before: 'Report.', match: 'PDF', after: '' }],
    ['aXbxc', ' x ', { before: 'a', match: 'X', after: 'bxc' }],
    ['readme', 'README', { before: '', match: 'readme', after: '' }],
    ['readme', '   ', undefined],
    ['readme', '', undefined],
    ['readme', 'zz', undefined],
  ])('%s / %j', (name, filter, parts) => {
    expect(splitMatch(name, filter)).toEqual(parts)
  })
})

describe('isArchiveName', () => {
  it.each([
    ['a.zip', true],
    ['A.TAR.GZ', true],
    ['a.tgz', true],
    ['a.tar.xz', true],
    ['a.txz', true],
    ['a.tbz2', true],
    ['a.7z', true],
    ['a.bz2', true],
    ['zip', false],
    ['a.zipx', false],
    ['a.rar', false],
    ['a.gz.txt', false],
  ])('%s -> %s', (name, archive) => {
    expect(isArchiveName(name)).toBe(archive)
  })
})
