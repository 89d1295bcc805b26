// Node.js as a client of hithere: `node node_client.mjs CASE BASE_URL` prints one
// JSON line {status, headers, body (base64)} per request the case makes.
import http from "node:http";

const [kase, base] = process.argv.slice(2);
const out = (status, headers, body) =>
  console.log(JSON.stringify({ status, headers, body: Buffer.from(body).toString("base64") }));

async function viaFetch() {
  let r = await fetch(`${base}/Node?k=fetch`, { headers: { "X-Client": "fetch" } });
  out(r.status, Object.fromEntries(r.headers), await r.arrayBuffer());
  r = await fetch(`${base}/api?echostr=fetched`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ hello: "world" }),
  });
  out(r.status, Object.fromEntries(r.headers), await r.arrayBuffer());
}

// http.request without a Content-Length sends its body chunked, piece by piece.
function viaHttpRequest() {
  return new Promise((resolve, reject) => {
    const req = http.request(`${base}/api?echostr=streamed`, { method: "POST" }, (res) => {
      const parts = [];
      res.on("data", (d) => parts.push(d));
      res.on("end", () => {
        out(res.statusCode, res.headers, Buffer.concat(parts));
        resolve();
      });
    });
    req.on("error", reject);
    req.setTimeout(15000, () => req.destroy(new Error("timed out")));
    req.write("first piece,");
    req.write(Buffer.alloc(70000, "x"));
    req.end("last piece");
  });
}

const cases = { fetch: viaFetch, "http.request": viaHttpRequest };
await cases[kase]();
