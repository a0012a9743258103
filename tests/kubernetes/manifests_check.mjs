// node manifests_check.mjs files DIR      checks the YAML files under DIR
// node manifests_check.mjs kustomize DIR  checks what kustomize makes of DIR
//                                         and of DIR/statefulset: this check's
//                                         own rendering (render.mjs), and
//                                         `kubectl kustomize`'s where kubectl
//                                         is installed, which must agree
// node manifests_check.mjs play DIR IMAGE CLAIMS_DIR
//                                         prints for `podman kube play` the
//                                         own rendering of DIR with IMAGE as
//                                         the image, a StatefulSet as its
//                                         first pod, each claim a directory
//                                         CLAIMS_DIR/CLAIM
//
// Every object is validated against the Kubernetes API schema of its kind
// (offline, with the schemas that the kubernetes-models package compiles),
// and fields that the schema does not know are reported too (the schemas
// themselves let them pass). Then the rules that this project's manifests
// keep: what the "restricted" Pod Security Standard asks of each pod, a
// writable /tmp beside the read-only root, the image named by a version tag,
// one replica with Recreate for the single claim, one claim per replica for
// the StatefulSet, Services and the PodDisruptionBudget that select the pods.
// In "files" mode a table of broken copies of the manifests shows that each
// rule can fail.
//
// Exit status: 0 passed, 1 failed, 77 skipped (printed why).
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const say = (text) => console.log(`manifests_check: ${text}`);
const skip = (why) => {
  say(`SKIP: ${why}`);
  process.exit(77);
};

// The packages pinned in package-lock.json, installed beside this file by
// `make test`, as whoever runs the tests (tools/install-npm-deps.sh).
const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, "node_modules", "kubernetes-models"))) {
  skip(`the npm packages are not installed in ${here}/node_modules: run \`make test\` (it installs them as whoever runs it)`);
}
const { parseAllDocuments, stringify } = await import("yaml");
const { render, containersOf } = await import("./render.mjs");
const { Deployment, StatefulSet } = await import("kubernetes-models/apps/v1");
const { PersistentVolumeClaim, Service } = await import("kubernetes-models/v1");
const { PodDisruptionBudget } = await import("kubernetes-models/policy/v1");

const models = {
  "apps/v1 Deployment": Deployment,
  "apps/v1 StatefulSet": StatefulSet,
  "v1 Service": Service,
  "v1 PersistentVolumeClaim": PersistentVolumeClaim,
  "policy/v1 PodDisruptionBudget": PodDisruptionBudget,
};

// ------------------------------------------------------------ schema ----

// A view of `value` that records the path of every field the validator
// reads. The compiled validators read each field that the schema names, and
// every entry of a map, so a field never read is one the schema lacks.
function tracked(value, path, reads) {
  if (value === null || typeof value !== "object") return value;
  return new Proxy(value, {
    get(target, key, receiver) {
      const got = Reflect.get(target, key, receiver);
      if (typeof key !== "string") return got;
      reads.add(`${path}/${key}`);
      return tracked(got, `${path}/${key}`, reads);
    },
    getOwnPropertyDescriptor(target, key) {
      if (typeof key === "string") reads.add(`${path}/${key}`);
      return Reflect.getOwnPropertyDescriptor(target, key);
    },
  });
}

function fieldPaths(value, path, into) {
  if (value === null || typeof value !== "object") return into;
  for (const [key, inner] of Object.entries(value)) {
    into.push(`${path}/${key}`);
    fieldPaths(inner, `${path}/${key}`, into);
  }
  return into;
}

// The schema's complaints about `obj`, unknown fields included.
function schemaProblems(obj) {
  const model = models[`${obj.apiVersion} ${obj.kind}`];
  if (!model) return [`no schema here for ${obj.apiVersion} ${obj.kind}`];
  const reads = new Set();
  try {
    model.prototype.validate.call(tracked(obj, "", reads));
  } catch (err) {
    return [`schema: ${String(err.message).split("\n").join("; ")}`];
  }
  return fieldPaths(obj, "", [])
    .filter((p) => !reads.has(p))
    .map((p) => `schema: unknown field ${p}`);
}

// ------------------------------------------------------------- rules ----

// An object's desired state, the field Kubernetes names for it, and the pod
// that a workload's template describes; every rule reads them through these.
const desired = (object) => object?.["spec"];
const podOf = (workload) => desired(desired(workload)?.template);

const matches = (selector, labels) =>
  Object.entries(selector ?? {}).every(([k, v]) => labels?.[k] === v);

// What the restricted Pod Security Standard and this image need of a pod
// template; `images` tells how a container's image is to be named.
function podProblems(template, where, images) {
  const out = [];
  const podSpec = desired(template) ?? {};
  const pod = podSpec.securityContext ?? {};
  if (pod.runAsNonRoot !== true) out.push(`${where}: securityContext.runAsNonRoot is not true`);
  for (const key of ["runAsUser", "runAsGroup", "fsGroup"]) {
    if (!Number.isInteger(pod[key]) || pod[key] <= 0) {
      out.push(`${where}: securityContext.${key} is not a fixed id other than 0`);
    }
  }
  if (pod.seccompProfile?.type !== "RuntimeDefault") {
    out.push(`${where}: securityContext.seccompProfile.type is not RuntimeDefault`);
  }
  for (const key of ["hostNetwork", "hostPID", "hostIPC"]) {
    if (podSpec[key]) out.push(`${where}: ${key} is set`);
  }
  const volumes = new Map((podSpec.volumes ?? []).map((v) => [v.name, v]));
  for (const v of volumes.values()) {
    if (v.hostPath) out.push(`${where}: volume ${v.name} is a hostPath`);
  }
  const containers = [...(podSpec.initContainers ?? []), ...(podSpec.containers ?? [])];
  if (containers.length === 0) out.push(`${where}: no container`);
  for (const c of containers) {
    const at = `${where}: container ${c.name}`;
    const sc = c.securityContext ?? {};
    if (sc.allowPrivilegeEscalation !== false) out.push(`${at}: allowPrivilegeEscalation is not false`);
    if (!(sc.capabilities?.drop ?? []).includes("ALL")) out.push(`${at}: capabilities do not drop ALL`);
    const added = (sc.capabilities?.add ?? []).filter((cap) => cap !== "NET_BIND_SERVICE");
    if (added.length > 0) out.push(`${at}: adds capabilities ${added.join(", ")}`);
    if (sc.privileged) out.push(`${at}: is privileged`);
    if (sc.runAsUser === 0) out.push(`${at}: runs as user 0`);
    if (sc.runAsNonRoot === false) out.push(`${at}: runAsNonRoot is false`);
    if (sc.readOnlyRootFilesystem !== true) out.push(`${at}: readOnlyRootFilesystem is not true`);
    const tmp = (c.volumeMounts ?? []).find((m) => m.mountPath === "/tmp");
    if (!tmp || !volumes.get(tmp.name)?.emptyDir) out.push(`${at}: /tmp is not an emptyDir`);
    if (!(c.volumeMounts ?? []).some((m) => m.mountPath === "/data")) {
      out.push(`${at}: nothing is mounted at /data`);
    }
    for (const p of c.ports ?? []) {
      if (p.hostPort) out.push(`${at}: uses hostPort ${p.hostPort}`);
    }
    const probePort = c.readinessProbe?.httpGet?.port;
    if (probePort === undefined) {
      out.push(`${at}: no HTTP readiness probe`);
    } else if (!(c.ports ?? []).some((p) => p.name === probePort || p.containerPort === probePort)) {
      out.push(`${at}: the readiness probe's port ${probePort} is not one of the container's`);
    }
    out.push(...images(c.image).map((problem) => `${at}: ${problem}`));
  }
  return out;
}

// Images in the files are the bare name that the kustomization replaces.
const placeholderImage = (image) =>
  image === "kelto" ? [] : [`image "${image}" is not the name "kelto" that the kustomization sets`];

// Images that kustomize made: a registry name and a version tag.
function renderedImage(image) {
  const m = /^(.+\/[^/:@]+)(?::([^/:@]+))?$/.exec(image ?? "");
  if (!m) return [`image "${image}" names no registry`];
  if (!m[2]) return [`image "${image}" has no tag`];
  if (m[2] === "latest") return [`image "${image}" is tagged "latest"`];
  return [];
}

// The rules for one set of objects: a variant as kustomize makes it, or all
// the files of the directory.
function setProblems(objects, images) {
  const out = [];
  const byKind = (kind) => objects.filter((o) => o.kind === kind);
  const pods = [];
  for (const d of byKind("Deployment")) {
    const where = `Deployment ${d.metadata?.name}`;
    pods.push(desired(d)?.template?.metadata?.labels);
    out.push(...podProblems(desired(d)?.template, where, images));
    if (desired(d)?.replicas !== 1) out.push(`${where}: replicas is not 1 (one ReadWriteOnce claim)`);
    if (desired(d)?.strategy?.type !== "Recreate") out.push(`${where}: strategy is not Recreate`);
    const claims = (podOf(d)?.volumes ?? []).map((v) => v.persistentVolumeClaim?.claimName);
    for (const name of claims.filter(Boolean)) {
      if (!byKind("PersistentVolumeClaim").some((c) => c.metadata?.name === name)) {
        out.push(`${where}: claim ${name} is not among the manifests`);
      }
    }
  }
  for (const s of byKind("StatefulSet")) {
    const where = `StatefulSet ${s.metadata?.name}`;
    pods.push(desired(s)?.template?.metadata?.labels);
    out.push(...podProblems(desired(s)?.template, where, images));
    const templates = (desired(s)?.volumeClaimTemplates ?? []).map((t) => t.metadata?.name);
    const dataMount = (podOf(s)?.containers ?? [])
      .flatMap((c) => c.volumeMounts ?? [])
      .find((m) => m.mountPath === "/data");
    if (!dataMount || !templates.includes(dataMount.name)) {
      out.push(`${where}: /data is not a volumeClaimTemplate (one volume per replica)`);
    }
    const governing = byKind("Service").find((v) => v.metadata?.name === desired(s)?.serviceName);
    if (!governing || desired(governing)?.clusterIP !== "None") {
      out.push(`${where}: serviceName ${desired(s)?.serviceName} is not a headless Service here`);
    }
    if (!byKind("PodDisruptionBudget").some((p) => matches(desired(p)?.selector?.matchLabels, desired(s)?.template?.metadata?.labels))) {
      out.push(`${where}: no PodDisruptionBudget selects its pods`);
    }
  }
  for (const v of byKind("Service")) {
    if (!pods.some((labels) => matches(desired(v)?.selector, labels)) || !desired(v)?.selector) {
      out.push(`Service ${v.metadata?.name}: selects no pod of these manifests`);
    }
  }
  for (const p of byKind("PodDisruptionBudget")) {
    if (!pods.some((labels) => matches(desired(p)?.selector?.matchLabels, labels))) {
      out.push(`PodDisruptionBudget ${p.metadata?.name}: selects no pod of these manifests`);
    }
    // Replicas showing the failure page are never ready: without this, they
    // would hold the budget at zero and block every drain.
    if (desired(p)?.unhealthyPodEvictionPolicy !== "AlwaysAllow") {
      out.push(`PodDisruptionBudget ${p.metadata?.name}: unhealthyPodEvictionPolicy is not AlwaysAllow`);
    }
  }
  return out;
}

function objectsProblems(objects, images) {
  const out = [];
  for (const o of objects) {
    for (const p of schemaProblems(o)) out.push(`${o.kind} ${o.metadata?.name}: ${p}`);
  }
  return [...out, ...setProblems(objects, images)];
}

// ------------------------------------------------------------- input ----

function parseYaml(text, source) {
  return parseAllDocuments(text).map((doc) => {
    if (doc.errors.length > 0) throw new Error(`${source}: ${doc.errors[0].message}`);
    return doc.toJS();
  }).filter((o) => o !== null);
}

function yamlFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return yamlFiles(path);
    return /\.ya?ml$/.test(name) ? [path] : [];
  });
}

// The kustomizations' own rules: every resource exists, and one with a
// workload among its files sets the image to a registry name with a version
// tag.
function kustomizationProblems(path, k) {
  const out = [];
  const dir = join(path, "..");
  let workload = false;
  for (const r of k.resources ?? []) {
    const resource = join(dir, r);
    if (!existsSync(resource)) {
      out.push(`${path}: resource ${r} does not exist`);
    } else if (statSync(resource).isFile()) {
      workload ||= parseYaml(readFileSync(resource, "utf8"), resource)
        .some((o) => o.kind === "Deployment" || o.kind === "StatefulSet");
    }
  }
  if (!workload) return out;
  const image = (k.images ?? []).find((i) => i.name === "kelto");
  if (!image) {
    out.push(`${path}: no images: entry for "kelto"`);
  } else {
    out.push(...renderedImage(`${image.newName}:${image.newTag ?? ""}`.replace(/:$/, ""))
      .map((p) => `${path}: ${p}`));
  }
  return out;
}

// Broken copies of the real manifests, each of which the check must reject
// with the problem named.
function selfTest(objects) {
  const container = (o) => podOf(o).containers[0];
  const cases = [
    ["a misspelled field", "Deployment", (d) => { podOf(d).securityContex = {}; }, "unknown field"],
    ["a field of the wrong type", "Deployment", (d) => { desired(d).replicas = "1"; }, "must be integer"],
    ["root allowed", "Deployment", (d) => { podOf(d).securityContext.runAsNonRoot = false; }, "runAsNonRoot"],
    ["user 0", "StatefulSet", (s) => { podOf(s).securityContext.runAsUser = 0; }, "runAsUser"],
    ["no fsGroup", "Deployment", (d) => { delete podOf(d).securityContext.fsGroup; }, "fsGroup"],
    ["no seccomp profile", "StatefulSet", (s) => { delete podOf(s).securityContext.seccompProfile; }, "seccompProfile"],
    ["escalation allowed", "Deployment", (d) => { container(d).securityContext.allowPrivilegeEscalation = true; }, "allowPrivilegeEscalation"],
    ["capabilities kept", "StatefulSet", (s) => { container(s).securityContext.capabilities.drop = ["NET_RAW"]; }, "drop ALL"],
    ["writable root", "Deployment", (d) => { container(d).securityContext.readOnlyRootFilesystem = false; }, "readOnlyRootFilesystem"],
    ["no /tmp", "Deployment", (d) => { container(d).volumeMounts = container(d).volumeMounts.filter((m) => m.mountPath !== "/tmp"); }, "/tmp"],
    ["two replicas on one claim", "Deployment", (d) => { desired(d).replicas = 2; }, "replicas is not 1"],
    ["rolling update on one claim", "Deployment", (d) => { desired(d).strategy = { type: "RollingUpdate" }; }, "Recreate"],
    ["a shared claim for the StatefulSet", "StatefulSet", (s) => { desired(s).volumeClaimTemplates[0].metadata.name = "other"; }, "volumeClaimTemplate"],
    ["an image of its own", "Deployment", (d) => { container(d).image = "registry.example.com/kelto:latest"; }, "image"],
  ];
  let failures = 0;
  for (const [what, kind, breakIt, expected] of cases) {
    const copy = structuredClone(objects);
    breakIt(copy.find((o) => o.kind === kind));
    const problems = objectsProblems(copy, placeholderImage);
    if (problems.some((p) => p.includes(expected))) {
      say(`ok: rejects ${what}`);
    } else {
      say(`FAIL: does not reject ${what} (expected a problem with "${expected}")`);
      failures++;
    }
  }
  const tagged = [["registry.example.com/site/kelto:1.0.0", 0], ["registry.example.com/site/kelto:latest", 1],
    ["registry.example.com/site/kelto", 1], ["kelto:1.0.0", 1]];
  for (const [image, expected] of tagged) {
    if ((renderedImage(image).length > 0 ? 1 : 0) === expected) {
      say(`ok: image "${image}" is ${expected ? "rejected" : "accepted"}`);
    } else {
      say(`FAIL: image "${image}" is not ${expected ? "rejected" : "accepted"}`);
      failures++;
    }
  }
  return failures;
}

// ------------------------------------------------------------- play ----

// What `podman kube play` can run of an object. It plays Pods, Deployments
// and claims; a StatefulSet becomes its first pod, NAME-0, with a claim
// TEMPLATE-NAME-0 for each of its claim templates, as the controller would
// make them. Services and PodDisruptionBudgets are for a cluster's network
// and evictions, which a single podman host lacks: left out.
function playable(o) {
  if (o.kind === "Pod" || o.kind === "Deployment" || o.kind === "PersistentVolumeClaim") return [o];
  if (o.kind !== "StatefulSet") return [];
  const pod = `${o.metadata.name}-0`;
  const claims = (o.spec.volumeClaimTemplates ?? []).map((t) => ({
    apiVersion: "v1",
    kind: "PersistentVolumeClaim",
    metadata: { ...t.metadata, name: `${t.metadata.name}-${pod}` },
    spec: t.spec,
  }));
  // The pod's own settings: the template's, with its name and its claims.
  const podSettings = structuredClone(o.spec.template.spec);
  podSettings.hostname = pod;
  podSettings.volumes = [
    ...(podSettings.volumes ?? []),
    ...claims.map((c, i) => ({ name: o.spec.volumeClaimTemplates[i].metadata.name, persistentVolumeClaim: { claimName: c.metadata.name } })),
  ];
  return [...claims, { apiVersion: "v1", kind: "Pod", metadata: { name: pod, labels: o.spec.template.metadata?.labels }, spec: podSettings }];
}

// -------------------------------------------------------------- main ----

const [mode, dir, imageArg, claimsDir] = process.argv.slice(2);
if (!["files", "kustomize", "play"].includes(mode) || !dir || (mode === "play") !== Boolean(claimsDir)) {
  say("usage: manifests_check.mjs files|kustomize DIR, or play DIR IMAGE CLAIMS_DIR");
  process.exit(1);
}
let failures = 0;
const report = (what, problems) => {
  if (problems.length === 0) {
    say(`ok: ${what}`);
  } else {
    for (const p of problems) say(`FAIL: ${what}: ${p}`);
    failures++;
  }
};
const names = (objects) => objects.map((o) => `${o.kind}/${o.metadata?.name}`).join(" ");
// The same objects in any order: kubectl sorts them by kind.
const canonical = (objects) => objects.map((o) => JSON.stringify(o, Object.keys(flatKeys(o)).sort())).sort();
function flatKeys(value, into = {}) {
  if (value && typeof value === "object") {
    for (const [k, v] of Object.entries(value)) {
      into[k] = true;
      flatKeys(v, into);
    }
  }
  return into;
}

if (mode === "play") {
  const rendered = render(dir, parseYaml).flatMap(playable);
  // Podman 4.3 applies no fsGroup, and on a claim volume's first mount it
  // gives the volume the owner of the image's /data (root), whatever was
  // set before: a non-root pod could not lay it out. Each claim is played
  // as a host directory instead, which the caller gives the pod's user.
  const objects = rendered.filter((o) => o.kind !== "PersistentVolumeClaim");
  for (const o of objects) {
    for (const v of (o.kind === "Pod" ? o.spec : o.spec.template.spec).volumes ?? []) {
      if (!v.persistentVolumeClaim) continue;
      v.hostPath = { path: join(claimsDir, v.persistentVolumeClaim.claimName), type: "Directory" };
      delete v.persistentVolumeClaim;
    }
  }
  for (const c of objects.flatMap(containersOf)) {
    c.image = imageArg;
    // Podman publishes a containerPort on the host, which a pod played
    // without a network (--network none) cannot; the page is reached in the
    // pod's own network namespace instead.
    delete c.ports;
  }
  process.stdout.write(objects.map((o) => stringify(o)).join("---\n"));
  process.exit(0);
} else if (mode === "files") {
  const objects = [];
  for (const path of yamlFiles(dir)) {
    const name = relative(dir, path);
    const docs = parseYaml(readFileSync(path, "utf8"), name);
    if (/(^|\/)kustomization\.ya?ml$/.test(name)) {
      for (const k of docs) report(`${name} (kustomization)`, kustomizationProblems(path, k));
      continue;
    }
    for (const o of docs) {
      report(`${name}: ${o.kind} ${o.metadata?.name} against the schema`, schemaProblems(o));
      objects.push(o);
    }
  }
  report("the project's rules over all the files", setProblems(objects, placeholderImage));
  failures += selfTest(objects);
} else {
  let kubectl = null;
  try {
    execFileSync("kubectl", ["version", "--client"], { stdio: "ignore" });
    kubectl = "kubectl";
  } catch {
    say("kubectl is not installed: only this check's own rendering is checked");
  }
  for (const variant of [dir, join(dir, "statefulset")]) {
    const own = render(variant, parseYaml);
    say(`own rendering of ${variant}: ${names(own)}`);
    report(`own rendering of ${variant}`, objectsProblems(own, renderedImage));
    if (!kubectl) continue;
    let text;
    try {
      text = execFileSync(kubectl, ["kustomize", variant], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
    } catch (err) {
      report(`kubectl kustomize ${variant}`, [String(err.stderr || err.message).trim()]);
      continue;
    }
    const objects = parseYaml(text, `kubectl kustomize ${variant}`);
    say(`kubectl kustomize ${variant}: ${names(objects)}`);
    report(`kubectl kustomize ${variant}`, objectsProblems(objects, renderedImage));
    const same = JSON.stringify(canonical(objects)) === JSON.stringify(canonical(own));
    report(`kubectl kustomize ${variant} and the own rendering agree`, same ? [] : ["the objects differ"]);
  }
}
if (failures > 0) {
  say(`FAIL: ${failures} check(s) failed`);
  process.exit(1);
}
say("PASS");
