// Exits 0 when the Node.js running this script satisfies the `engines` of every package that a
// lock file installs on this machine, 1 when it does not (the packages and ranges go to stderr),
// and 2 when it cannot tell. Ranges are judged by the semver module of the npm that installs the
// packages, so the verdict is npm's own.
//   node engines.mjs LOCKFILE NPM_CLI_SCRIPT
import { createRequire } from "node:module";
import { readFileSync, realpathSync } from "node:fs";

const [lockPath, npmCli] = process.argv.slice(2);
if (!lockPath || !npmCli) {
  console.error("usage: node engines.mjs LOCKFILE NPM_CLI_SCRIPT");
  process.exit(2);
}

let semver;
try {
  semver = createRequire(realpathSync(npmCli))("semver");
} catch (e) {
  console.error(`engines: cannot load npm's semver module (${e.message})`);
  process.exit(2);
}

// npm's own reading of `os` and `cpu`: a list of allowed values, or of "!value" exclusions.
function allows(list, value) {
  if (list === undefined) return true;
  const items = [].concat(list);
  if (items.includes(value)) return true;
  if (items.includes(`!${value}`)) return false;
  return items.every((item) => item.startsWith("!"));
}

const lock = JSON.parse(readFileSync(lockPath, "utf8"));
const unmet = [];
for (const [path, pkg] of Object.entries(lock.packages ?? {})) {
  const range = pkg.engines?.node;
  if (!range || !allows(pkg.os, process.platform) || !allows(pkg.cpu, process.arch)) continue;
  if (!semver.satisfies(process.versions.node, range, { includePrerelease: true })) {
    unmet.push(`${path.replace(/^.*node_modules\//, "")} needs node ${range}`);
  }
}
if (unmet.length > 0) {
  console.error(`engines: Node.js ${process.versions.node} is too old for the page's tools:`);
  for (const line of unmet) console.error(`  ${line}`);
  process.exit(1);
}
