// The two compiled-in fonts. They are not part of the Vite build (the program adds them to
// its asset table), so they are declared here instead of in a style sheet; each loads on
// first use.
const FACES: [family: string, url: string][] = [
  ['ChessFont', '/font/qb.ttf'],
  ['CeremonyKai', '/font/zs.ttf'],
  ['zsFont', '/font/zs.ttf'],
]

export function registerFonts(): void {
  if (typeof FontFace === 'undefined' || !document.fonts) return
  for (const [family, url] of FACES) {
    document.fonts.add(new FontFace(family, `url(${url}) format('truetype')`, { display: 'swap' }))
  }
}
