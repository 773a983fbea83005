// The page's half of a running script's command bridge: every request that arrives on the
// run's channel is executed as any page command and answered with script_plugin_reply.
import { decode } from '@msgpack/msgpack'
import { errorText } from '@/shell/services'

export const ANSWER_LIMIT = 33_554_432

export type Invoke = (command: string, args?: unknown) => Promise<unknown>

export interface BridgeRequest {
  request_id: string
  command: string
  args: unknown
  response?: string
}

// UTF-8 length of a text, counted without building the bytes.
export function utf8Length(s: string): number {
  let n = 0
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i)
    if (c < 0x80) n += 1
    else if (c < 0x800) n += 2
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 4
      i++
    } else n += 3
  }
  return n
}

// Within the limit both in UTF-16 code units and in UTF-8 bytes.
export const withinLimit = (s: string, limit: number): boolean => s.length <= limit && (s.length * 3 <= limit || utf8Length(s) <= limit)

const isByteBuffer = (v: unknown): v is ArrayBuffer | ArrayBufferView => v instanceof ArrayBuffer || ArrayBuffer.isView(v)

function bytesOf(v: ArrayBuffer | ArrayBufferView): Uint8Array {
  return v instanceof ArrayBuffer ? new Uint8Array(v) : new Uint8Array(v.buffer, v.byteOffset, v.byteLength)
}

const isByteList = (v: unknown): v is number[] => Array.isArray(v) && v.every((x) => Number.isInteger(x) && x >= 0 && x <= 255)

// Plain JSON values: big integers become numbers when safe, else their decimal text; byte
// buffers anywhere become lists of their byte values.
function normalise(value: unknown): unknown {
  const text = JSON.stringify(value === undefined ? null : value, function (this: unknown, _k, v) {
    if (typeof v === 'bigint') return v >= -BigInt(Number.MAX_SAFE_INTEGER) && v <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(v) : v.toString()
    if (isByteBuffer(v)) return Array.from(bytesOf(v))
    return v
  }) ?? 'null'
  if (!withinLimit(text, ANSWER_LIMIT)) throw '命令返回数据超过 32 MiB，请缩小查询范围或分页读取'
  return JSON.parse(text)
}

// Packs a command's answer for the format the script asked for.
export function packAnswer(answer: unknown, response = 'json'): unknown {
  const bytes = isByteBuffer(answer) || (response !== 'json' && isByteList(answer))
  if (bytes) {
    const data = isByteBuffer(answer) ? bytesOf(answer) : Uint8Array.from(answer as number[])
    if (response === 'msgpack') return normalise(decode(data, { useBigInt64: true }))
    if (response === 'bytes') return normalise(Array.from(data))
    throw '该命令返回二进制，请指定 {response: "msgpack"} 或 {response: "bytes"}'
  }
  if (response !== 'json') throw '该命令未返回二进制，请使用默认的 JSON 响应方式'
  return normalise(answer)
}

// Executes one request (unless the run has ended) and answers it; a failed answer is followed
// by one answer with the failure.
export async function relayRequest(invoke: Invoke, req: BridgeRequest, open: boolean, warn: (...a: unknown[]) => void = console.warn): Promise<void> {
  const requestId = req?.request_id
  let value: unknown = null
  let error: string | null = null
  if (!open) error = '脚本已结束，不再提交新命令'
  else {
    try {
      value = packAnswer(await invoke(String(req.command), req.args), req.response ?? 'json')
    } catch (e) {
      value = null
      error = errorText(e)
    }
  }
  try {
    await invoke('script_plugin_reply', { requestId, value, error })
  } catch (first) {
    try {
      await invoke('script_plugin_reply', { requestId, value: null, error: `命令回执失败：${errorText(first)}` })
    } catch (second) {
      warn('脚本命令回执连接中断:', second)
    }
  }
}

export interface Channel {
  // The text passed to the back end as `bridge`.
  id: string
  close(): void
}
export type OpenChannel = (onMessage: (message: unknown) => void) => Promise<Channel>

// Runs `call` with a fresh channel whose requests are relayed while the call is under way.
export async function withBridge<T>(invoke: Invoke, openChannel: OpenChannel, call: (bridge: string) => Promise<T>, warn?: (...a: unknown[]) => void): Promise<T> {
  let open = true
  const channel = await openChannel((m) => void relayRequest(invoke, m as BridgeRequest, open, warn))
  try {
    return await call(channel.id)
  } finally {
    open = false
    channel.close()
  }
}
