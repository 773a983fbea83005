// The command channel to the back end.
//
// The desktop layer injects its bridge (window.__ZENTHO__) into every page of the app
// scheme before any script runs; calls go through it. Without it (tests, a development
// server) the same request is made here: a same-origin POST to
// "/__zentho_ipc/<percent-encoded command name>". The body is the JSON argument object, or raw bytes sent as
// application/octet-stream. The answer is JSON, or bytes (application/msgpack or
// application/octet-stream) handed over as a Uint8Array. A failure is an HTTP error status
// whose body is the error text; the returned promise then rejects with that text, which
// pages show unchanged.

export const INVOKE_PATH = '/__zentho_ipc/'

export type InvokeArgs = Record<string, unknown> | Uint8Array | ArrayBuffer

import './label'

export type Transport = (command: string, args: InvokeArgs | undefined) => Promise<unknown>

function isBytes(v: unknown): v is Uint8Array | ArrayBuffer {
  return v instanceof Uint8Array || v instanceof ArrayBuffer
}

export const fetchTransport: Transport = async (command, args) => {
  const bytes = isBytes(args)
  const body: BodyInit = bytes
    ? (args instanceof ArrayBuffer ? args : (args as Uint8Array).slice().buffer)
    : JSON.stringify(args ?? {})
  let res: Response
  try {
    res = await fetch(INVOKE_PATH + encodeURIComponent(command), {
      method: 'POST',
      headers: { 'Content-Type': bytes ? 'application/octet-stream' : 'application/json' },
      body,
      cache: 'no-store',
    })
  } catch (e) {
    throw e instanceof Error ? e.message : String(e)
  }
  const type = (res.headers.get('Content-Type') ?? '').toLowerCase()
  if (!res.ok) throw await res.text()
  if (type.startsWith('application/msgpack') || type.startsWith('application/octet-stream')) {
    return new Uint8Array(await res.arrayBuffer())
  }
  const text = await res.text()
  return text === '' ? null : JSON.parse(text)
}

let transport: Transport = fetchTransport

const bridgeTransport: Transport = (command, args) => window.__ZENTHO__!.invoke!(command, args)

let replaced = false

// Tests replace the channel with a fake back end.
export function setTransport(t: Transport | null): void {
  transport = t ?? fetchTransport
  replaced = t !== null
}

export function invoke<T = unknown>(command: string, args?: InvokeArgs): Promise<T> {
  const t = !replaced && typeof window !== 'undefined' && window.__ZENTHO__?.invoke ? bridgeTransport : transport
  return t(command, args) as Promise<T>
}
