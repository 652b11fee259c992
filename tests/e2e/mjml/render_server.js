// The MJML rendering service of the e-mail tests: POST /v1/render {"mjml": ...} with HTTP Basic
// authentication of one pair, answered {"html", "errors"} by npm's mjml, over HTTPS on
// 127.0.0.1. Usage: node render_server.js CERT KEY APP_ID SECRET; prints its port.
const fs = require('fs');
const https = require('https');
const mjml2html = require('mjml');

const [cert, key, appId, secret] = process.argv.slice(2);
const expected = 'Basic ' + Buffer.from(appId + ':' + secret).toString('base64');

const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) },
  (req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', async () => {
      if (req.method !== 'POST' || req.url !== '/v1/render') {
        res.writeHead(404).end();
        return;
      }
      if (req.headers.authorization !== expected) {
        res.writeHead(401, { 'Content-Type': 'text/plain' }).end('Unauthorized');
        return;
      }
      try {
        const doc = JSON.parse(body).mjml;
        const out = await mjml2html(doc, { validationLevel: 'soft' });
        const errors = out.errors.map((e) => ({ line: e.line, message: e.message, tagName: e.tagName }));
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ html: out.html, errors }));
      } catch (e) {
        res.writeHead(500, { 'Content-Type': 'text/plain' }).end(String(e));
      }
    });
  });
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
