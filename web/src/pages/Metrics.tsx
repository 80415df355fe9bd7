import { PlaceholderPage } from './shared/PlaceholderPage';

export default function Metrics() {
  return <PlaceholderPage title="Métricas de Performance" />;
}
