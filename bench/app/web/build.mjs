// Bundles the benchmark-only pages (bench/app/web/<page>/) with the program's pinned
// packages (app/web/node_modules) and writes bench-pages.qrc for the benchmark programs.
// These pages never reach the program's resources.
//
// Usage: node build.mjs <output folder>
// Output layout (resource prefix "/web"): <out>/bench-<page>/{index.html,main.js,style.css}
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.resolve(here, '../../../app/web/node_modules');
const esbuild = await import(pathToFileURL(createRequire(path.join(modules, 'x.js')).resolve('esbuild')).href);
if (process.argv.length !== 3) {
  console.error('usage: node build.mjs <output folder>');
  process.exit(2);
}
const outDir = path.resolve(process.argv[2]);

function writeIfChanged(file, bytes) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  try {
    if (Buffer.compare(fs.readFileSync(file), Buffer.from(bytes)) === 0) return;
  } catch {
    // missing: write it
  }
  fs.writeFileSync(file, bytes);
}

const pages = fs
  .readdirSync(here, { withFileTypes: true })
  .filter((d) => d.isDirectory())
  .map((d) => d.name)
  .sort();
const files = [];
for (const page of pages) {
  const src = path.join(here, page);
  const name = `bench-${page}`;
  const common = { bundle: true, write: false, minify: true, legalComments: 'none', charset: 'utf8', target: ['chrome102'], logLevel: 'warning', nodePaths: [modules] };
  const js = await esbuild.build({ ...common, entryPoints: [path.join(src, 'main.js')], format: 'iife', outfile: 'main.js' });
  const css = await esbuild.build({ ...common, entryPoints: [path.join(src, 'style.css')], outfile: 'style.css', loader: { '.css': 'css' } });
  writeIfChanged(path.join(outDir, name, 'main.js'), js.outputFiles[0].contents);
  writeIfChanged(path.join(outDir, name, 'style.css'), css.outputFiles[0].contents);
  writeIfChanged(path.join(outDir, name, 'index.html'), fs.readFileSync(path.join(src, 'index.html')));
  files.push(`${name}/index.html`, `${name}/main.js`, `${name}/style.css`);
}
const qrc = ['<!DOCTYPE RCC>', '<RCC version="1.0">', '  <qresource prefix="/web">', ...files.map((f) => `    <file>${f}</file>`), '  </qresource>', '</RCC>', ''];
writeIfChanged(path.join(outDir, 'bench-pages.qrc'), qrc.join('\n'));
console.log(`bench pages: ${pages.length} page(s) in ${outDir}`);
