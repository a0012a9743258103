// The part of kustomize that the project's kustomizations use, for machines
// without a kubectl whose kustomize can render them (Debian 12's
// kubernetes-client, kubectl 1.20 with kustomize 2, takes no directory as a
// resource): `resources` (YAML files, and directories with a
// kustomization.yaml of their own, rendered first) and `images` (a
// container image named `name`, with or without a tag, gets `newName` and
// `newTag`). A kustomization with any other field is refused rather than
// rendered wrongly; where kubectl is installed, the manifest check holds the
// two renderings to agree.
import { readFileSync, statSync } from "node:fs";
import { join } from "node:path";

const known = new Set(["apiVersion", "kind", "resources", "images"]);

// The objects that kustomize makes of DIR. `parse(text, source)` reads the
// YAML documents of a file.
export function render(dir, parse) {
  const file = join(dir, "kustomization.yaml");
  const [k] = parse(readFileSync(file, "utf8"), file);
  const unknown = Object.keys(k).filter((key) => !known.has(key));
  if (unknown.length > 0) throw new Error(`${file}: fields this renderer does not apply: ${unknown.join(", ")}`);
  const objects = [];
  for (const r of k.resources ?? []) {
    const path = join(dir, r);
    objects.push(...(statSync(path).isDirectory() ? render(path, parse) : parse(readFileSync(path, "utf8"), path)));
  }
  for (const image of k.images ?? []) {
    for (const c of objects.flatMap(containersOf)) {
      const [name, tag] = splitImage(c.image);
      if (name === image.name) {
        const newTag = image.newTag ?? tag;
        c.image = (image.newName ?? name) + (newTag ? `:${newTag}` : "");
      }
    }
  }
  return objects;
}

// The containers of a workload's pod template, or of a Pod.
export function containersOf(o) {
  const pod = o.kind === "Pod" ? o.spec : o.spec?.template?.spec;
  return [...(pod?.initContainers ?? []), ...(pod?.containers ?? [])];
}

// "registry:5000/site/kelto:1.0.0" -> ["registry:5000/site/kelto", "1.0.0"]
function splitImage(image) {
  const slash = image.lastIndexOf("/");
  const colon = image.lastIndexOf(":");
  return colon > slash ? [image.slice(0, colon), image.slice(colon + 1)] : [image, undefined];
}
