// The page's own cryptography for the vault and the encrypted backup: PBKDF2-HMAC-SHA-256 keys for
// AES-256-GCM, a fresh 12-byte nonce per value, standard Base64 with padding.
import { base64ToBytes } from '@/bridge/protocol'

export const KDF_ITERATIONS = 100000
export const SALT_BYTES = 16
const NONCE_BYTES = 12

export interface EncryptedValue {
  iv: string
  ciphertext: string
}

export function bytesToBase64(bytes: Uint8Array): string {
  let bin = ''
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  return btoa(bin)
}

export { base64ToBytes }

export function randomBytes(n: number): Uint8Array<ArrayBuffer> {
  return crypto.getRandomValues(new Uint8Array(n))
}

const utf8 = new TextEncoder()

export async function deriveKey(password: string, salt: Uint8Array, iterations: number): Promise<CryptoKey> {
  const material = await crypto.subtle.importKey('raw', utf8.encode(password), 'PBKDF2', false, ['deriveKey'])
  return crypto.subtle.deriveKey(
    { name: 'PBKDF2', hash: 'SHA-256', salt: new Uint8Array(salt), iterations },
    material,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  )
}

export async function encryptText(key: CryptoKey, text: string): Promise<EncryptedValue> {
  const iv = randomBytes(NONCE_BYTES)
  const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, utf8.encode(text))
  return { iv: bytesToBase64(iv), ciphertext: bytesToBase64(new Uint8Array(sealed)) }
}

/** Rejects when the key is wrong or the value was altered (the tag does not verify). */
export async function decryptText(key: CryptoKey, value: EncryptedValue): Promise<string> {
  const iv = new Uint8Array(base64ToBytes(value.iv))
  const data = new Uint8Array(base64ToBytes(value.ciphertext))
  const plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv }, key, data)
  return new TextDecoder('utf-8', { fatal: true }).decode(plain)
}
