// Moves parts of a component (elements Vue does not insert siblings around) into the tiles of
// a free view and back to where they came from.
export function createPartPlacer() {
  const homes = new Map<Element, Comment>()
  function restore(el: Element) {
    const mark = homes.get(el)
    if (!mark) return
    mark.parentNode?.insertBefore(el, mark)
    mark.remove()
    homes.delete(el)
  }
  function place(el: Element | null | undefined, target: Element | null | undefined) {
    if (!el) return
    if (!target) return restore(el)
    if (!homes.has(el) && el.parentNode) {
      const mark = document.createComment('placed part')
      el.parentNode.insertBefore(mark, el)
      homes.set(el, mark)
    }
    if (el.parentNode !== target) target.appendChild(el)
  }
  const restoreAll = () => [...homes.keys()].forEach(restore)
  return { place, restoreAll }
}
