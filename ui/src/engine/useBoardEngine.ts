// The engine side of a board page: the analysis switch, the engine playing a side, the
// engine actions, the rows and arrows of the analysis and the score of the bar.
import { computed, onUnmounted, ref, shallowRef, watch, type ComputedRef, type Ref } from 'vue'
import { ElMessage } from 'element-plus'
import { invoke, listen, type UnlistenFn } from '@/platform'
import { useChessStore } from '@/stores/chess'
import { settingsStore } from '@/settings/settingsStore'
import { engineClient, type EventPayload } from './engineClient'
import { engineArrowsOf, iccsToPoints, isCoordMove, mergeEngineRows, type AnalysisRow, type EngineArrow } from './analysis'
import { afterColumnFrame, boardChanged, cancelColumnWork, inColumnFrame } from '@/shell/columnFrame'

const errText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : '')

export interface ScoreState {
  score: number | string | null
  red: number
  black: number
  mate: boolean
}
const noScore = (): ScoreState => ({ score: null, red: 0, black: 0, mate: false })
const isNoScore = (s: ScoreState) => s.score === null && !s.red && !s.black && !s.mate

let pages = 0

export function useBoardEngine(boardId: Ref<string> | ComputedRef<string>, active: Ref<boolean> | ComputedRef<boolean>, openAnalysisTabs: () => void = () => {}) {
  const chess = useChessStore()
  const client = engineClient()
  // What the engine says is shown in the reading column's frame (see columnFrame.ts), at most
  // once a frame however fast its lines come, and never in the frame that shows a step: a step
  // clears the panel and the bar there, one frame after the board, and the engine's lines and
  // arrows go out in a frame without a change of the board. The old position's arrows leave
  // with the board. `lines`, `lineCount`, `arrowsNow` and `scoreNow` are the analysis as
  // merged so far; `rows`, `multiPv`, `engineArrows` and `score` what the page shows.
  let lines: AnalysisRow[] = []
  let lineCount = 1
  let arrowsNow: EngineArrow[] = []
  let scoreNow = noScore()
  const rows = shallowRef<AnalysisRow[]>([])
  const multiPv = ref(1)
  const score = ref<ScoreState>(noScore())
  let rowsRequest: string | null = null
  const arrowMap = new Map<number, EngineArrow[]>()
  const engineArrows = shallowRef<EngineArrow[]>([])
  const panelKey = `engine${++pages}`
  // Counts the restarts of the analysis a step asked for; a newer step or a reset drops them.
  let restarts = 0
  function showPanel() {
    if (rows.value !== lines && (rows.value.length || lines.length)) rows.value = lines
    multiPv.value = lineCount
    if (engineArrows.value !== arrowsNow && (engineArrows.value.length || arrowsNow.length)) engineArrows.value = arrowsNow
    if (score.value !== scoreNow && !(isNoScore(score.value) && isNoScore(scoreNow))) score.value = scoreNow
  }
  const showInColumnFrame = () => inColumnFrame(panelKey, showPanel)
  const showAtOnce = () => {
    cancelColumnWork(panelKey)
    showPanel()
  }
  const setScore = (s: ScoreState) => {
    scoreNow = s
    showInColumnFrame()
  }
  const thinking = ref(false)
  const actionRunning = ref(false)
  const arrowsShown = ref(settingsStore.mirror.engine_arrows !== false)

  const state = computed(() => chess.engineState(boardId.value))
  const fen = () => chess.currentFen(boardId.value)
  const node = () => chess.getActiveId(boardId.value)
  const position = () => ({ fen: fen(), boardId: boardId.value, ...chess.buildEnginePosition(boardId.value) })

  function redrawArrows() {
    const out: EngineArrow[] = []
    for (let n = 1; n <= lineCount; n++) out.push(...(arrowMap.get(n) ?? []))
    arrowsNow = out
    showInColumnFrame()
  }
  function drawEngineArrows(info: AnalysisRow, mpv: number) {
    const n = info.multipv ?? 1
    const arrows = engineArrowsOf(info, mpv, arrowMap.get(Number(n)))
    if (!arrows) return
    arrowMap.set(Number(n), arrows)
    redrawArrows()
  }
  function forgetEngineData() {
    lines = []
    lineCount = 1
    rowsRequest = null
    arrowMap.clear()
    arrowsNow = []
    if (engineArrows.value.length) engineArrows.value = arrowsNow
  }
  function cleanEngineData() {
    restarts++
    forgetEngineData()
    showAtOnce()
  }
  function addEngineData(infos: AnalysisRow[], meta: { requestId: string; multiPv: number }): AnalysisRow[] {
    if (meta.requestId !== rowsRequest) {
      forgetEngineData()
      rowsRequest = meta.requestId
    }
    lineCount = Math.max(1, meta.multiPv || 1)
    const m = mergeEngineRows(lines, infos, lineCount)
    lines = m.rows
    showInColumnFrame()
    return m.changed
  }

  // ---- events ----
  function onEngineMessage(p: EventPayload) {
    if (!active.value || !client.isCurrentEngineEvent(p, boardId.value, fen())) return
    const list = (Array.isArray(p.data) ? p.data : [p.data]).filter((d): d is AnalysisRow => Boolean(d) && (d as AnalysisRow).showType === 'analysis')
    const infos = list.map((d) => ({ ...d, details: Array.isArray(d.details) ? d.details.join(' ') : (d.details ?? '') }))
    const mpv = client.runningMultiPv()
    const changed = addEngineData(infos, { requestId: String(p.requestId), multiPv: mpv })
    for (const r of changed) drawEngineArrows(r, mpv)
    const single = !Array.isArray(p.data) ? (p.data as AnalysisRow | null) : null
    if (mpv === 1 && single && single.showType === 'analysis' && (single.depth === undefined || single.depth === null) && single.moveStr) drawEngineArrows(single, 1)
  }
  function onScore(p: EventPayload) {
    if (!active.value || !client.isCurrentEngineEvent(p, boardId.value, fen())) return
    const d = p.data as Record<string, unknown> | null
    if (!d || typeof d !== 'object' || Array.isArray(d)) return
    setScore({ score: (d.score as number | string) ?? null, red: Number(d.red) || 0, black: Number(d.black) || 0, mate: Boolean(d.mate) })
  }
  const unlisten: UnlistenFn[] = []
  listen<EventPayload>('engine_message', (e) => onEngineMessage(e.payload)).then((u) => unlisten.push(u)).catch(() => {})
  listen<EventPayload>('analysis_score', (e) => onScore(e.payload)).then((u) => unlisten.push(u)).catch(() => {})
  listen<{ type?: string; val?: unknown }>('set_msg', (e) => {
    if (e.payload?.type === 'engineArrowsChange') arrowsShown.value = e.payload.val !== false
  }).then((u) => unlisten.push(u)).catch(() => {})

  // ---- analysis ----
  function analyse(excludedMoves?: string[], failText = '引擎分析失败：') {
    const b = boardId.value
    const at = node()
    const pos = position()
    const mine = ++changeSeq
    const wanted = () => active.value && boardId.value === b && mine === changeSeq && node() === at && chess.engineState(b).isAnalyzing
    return client.startAnalysis({ ...pos, ...(excludedMoves?.length ? { excludedMoves } : {}) }, wanted).catch((e) => {
      if (!wanted()) return null
      chess.focusAnalysis(null)
      const t = errText(e)
      ElMessage.error(failText === '' ? t || '引擎分析启动失败，请重试' : failText + t)
      throw e
    })
  }
  let changeSeq = 0
  async function toggleAnalysis() {
    const b = boardId.value
    if (state.value.isAnalyzing) {
      try {
        await client.cancelEngineRequest()
        if (chess.engineState(b).isAnalyzing) chess.focusAnalysis(null)
        cleanEngineData()
      } catch (e) {
        ElMessage.error('停止分析失败：' + errText(e))
      }
      return
    }
    const st = state.value
    st.engine.red = false
    st.engine.black = false
    cleanEngineData()
    chess.focusAnalysis(b)
    openAnalysisTabs()
    analyse(undefined, '').catch(() => {})
  }

  // A new position on an analysing board restarts the analysis. Another board shows at once;
  // on a step the old arrows leave with the board and the cleared panel and bar follow in the
  // column's frame (what the engine says of the new position arrives later still).
  watch(
    () => [boardId.value, node(), fen()],
    ([b], old) => {
      scoreNow = noScore()
      if (old && old[0] !== b) {
        cleanEngineData()
        if (chess.analysisState) {
          chess.focusAnalysis(null)
          client.stopAnalysisOnly().catch((e) => ElMessage.error('停止旧分析失败：' + errText(e)))
        }
        return
      }
      const analysing = chess.engineState(b as string).isAnalyzing
      if (analysing) forgetEngineData()
      boardChanged()
      showInColumnFrame()
      if (!analysing) return
      chess.focusAnalysis(b as string)
      // The engine is asked once both frames of the step are drawn: a request to the back end
      // is a fetch, whose start takes the page's thread away from the step's frames. A position
      // left before then is not analysed.
      const at = node()
      const mine = ++restarts
      afterColumnFrame().then(() => {
        if (mine === restarts && boardId.value === b && node() === at && chess.engineState(b as string).isAnalyzing) analyse().catch(() => {})
      })
    },
  )

  // Leaving the board route ends its analysis.
  watch(active, (on) => {
    if (on || !chess.engineState(boardId.value).isAnalyzing) return
    chess.focusAnalysis(null)
    client.stopAnalysisOnly().catch((e) => ElMessage.error('停止旧分析失败：' + errText(e)))
  })

  // ---- the engine playing a side ----
  let playing = false
  let again = false
  const sideToMove = () => chess.chessBoards[boardId.value]?.currentMoveSide ?? 'w'
  const holds = (b: string, side: string) => (side === 'w' ? chess.engineState(b).engine.red : chess.engineState(b).engine.black)
  async function enginePlay() {
    if (playing) return void (again = true)
    const b = boardId.value
    const side = sideToMove()
    if (!active.value || !holds(b, side)) return
    playing = true
    thinking.value = true
    cleanEngineData()
    const f = fen()
    const wanted = () => active.value && boardId.value === b && fen() === f && holds(b, side)
    try {
      const r = await client.requestEngineMove({ ...position(), layer: 20 }, wanted)
      const res = r as { bestmove?: string; score?: number | string; red?: number; black?: number } | null
      if (res && wanted() && isCoordMove(res.bestmove)) {
        setScore({ score: res.score ?? null, red: Number(res.red) || 0, black: Number(res.black) || 0, mate: false })
        const pts = iccsToPoints(res.bestmove)!
        chess.playMove(b, pts.from, pts.to)
      }
    } catch (e) {
      ElMessage.error(errText(e) || '引擎走子失败')
    } finally {
      thinking.value = false
      playing = false
      if (again) {
        again = false
        enginePlay()
      }
    }
  }
  function toggleEngineSide(side: 'red' | 'black') {
    const st = state.value
    st.engine[side] = !st.engine[side]
  }
  watch(() => [boardId.value, sideToMove(), fen(), state.value.engine.red, state.value.engine.black], () => enginePlay())

  // ---- engine actions ----
  async function performEngineAction(action: 'instantly' | 'change') {
    const b = boardId.value
    if (actionRunning.value || !active.value || chess.isPractice(b)) return
    const analysing = state.value.isAnalyzing
    if (action === 'change' && (!analysing || thinking.value)) return
    const pos = position()
    const side = sideToMove()
    const wanted = () => active.value && boardId.value === b && fen() === pos.fen && (chess.engineState(b).isAnalyzing || (!analysing && holds(b, side)))
    actionRunning.value = true
    let taken: Awaited<ReturnType<typeof client.takeRunningResult>> = null
    try {
      taken = await client.takeRunningResult(pos, wanted)
      if (!taken || taken.kind === 'engine') return
      const best = (taken.result as { bestmove?: string } | null)?.bestmove
      if (!isCoordMove(best)) {
        chess.focusAnalysis(null)
        ElMessage.warning('引擎未返回可走的着法，当前局面可能已结束')
        return
      }
      if (action === 'change') {
        const excluded = [...new Set([...taken.excludedMoves, best])]
        cleanEngineData()
        try {
          await analyse(excluded, '')
        } catch (e) {
          if (!wanted()) return
          ElMessage.warning(errText(e) || '变招失败，恢复原来的分析')
          chess.focusAnalysis(b)
          analyse(taken.excludedMoves, '').catch(() => {})
        }
        return
      }
      const mc = await invoke<{ legal_moves?: string[] }>('mate_check', { fen: pos.fen, maxMoves: 0 })
      if (!mc?.legal_moves?.includes(best)) throw '引擎推荐不是当前局面的合法着法'
      const pts = iccsToPoints(best)!
      if (!chess.playMove(b, pts.from, pts.to)) throw '引擎走子失败'
    } catch (e) {
      if (!wanted()) return
      ElMessage.error('引擎操作失败：' + (errText(e) || '引擎走子失败'))
      if (taken?.kind === 'analysis') analyse(taken.excludedMoves, '').catch(() => {})
    } finally {
      actionRunning.value = false
    }
  }

  onUnmounted(() => {
    unlisten.forEach((u) => u())
    cancelColumnWork(panelKey)
  })

  return {
    rows, multiPv, engineArrows, arrowsShown, score, thinking, actionRunning, state,
    addEngineData, cleanEngineData, toggleAnalysis, toggleEngineSide, performEngineAction,
    resetScore: () => {
      scoreNow = noScore()
      showAtOnce()
    },
    onEngineMessage, onScore,
  }
}
